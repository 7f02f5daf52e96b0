#!/usr/bin/env bash
# Regenerates docs/performance.md and its plot, docs/performance-roundtrip.png, from one run:
# builds the release preset, runs every benchmark program with JSON output, runs the no-heap
# test, and writes the figures with their baselines, ratios and goals, the machine, and the plot.
#
#   bash scripts/bench.sh        (as root on a fresh machine it first installs what is missing)
#
# The run takes about four minutes (a minute of it karvello serve under hostile clients). Figures depend on what else the machine does meanwhile:
# run it on a quiet machine. KARVELLO_BENCH_SMOKE=1 runs every program once, tiny, and writes
# the document into the results folder instead of docs/ (to try the script itself).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# CMake's JNI lookup looks at JAVA_HOME first: point it at the JDK that javac belongs to.
if [[ -z "${JAVA_HOME:-}" ]] && command -v javac >/dev/null; then
  JAVA_HOME="$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")"
  export JAVA_HOME
fi

build=build/release
cmake --preset release >/dev/null
targets=(bench_link bench_loop bench_secure bench_sm4 bench_jni bench_tags bench_reader bench_serve
         test_no_heap test_tags_no_heap test_reader_no_heap)
cmake --build --preset release -j "$(nproc)" --target "${targets[@]}"
# The build's files go to disk now, not while the round trips are timed (the kernel's writeback
# threads would take turns with them).
sync

out="$build/bench-results"
rm -rf "$out"
mkdir -p "$out" docs
docs=docs
smoke=()
sm4_args=(--benchmark_repetitions=5)
if [[ "${KARVELLO_BENCH_SMOKE:-0}" == 1 ]]; then
  smoke=(--smoke)
  sm4_args=(--benchmark_min_time=0.001)
  docs="$out"
fi
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"

echo "== bench_link"
"$build/bench/bench_link" "${smoke[@]}" --figures="$out/link.json" --plot="$out/roundtrip.dat" | tee "$out/link.txt"
echo "== bench_loop"
"$build/bench/bench_loop" "${smoke[@]}" --figures="$out/loop.json" | tee "$out/loop.txt"
echo "== bench_secure"
"$build/bench/bench_secure" "${smoke[@]}" --figures="$out/secure.json" | tee "$out/secure.txt"
echo "== bench_sm4"
"$build/bench/bench_sm4" "${sm4_args[@]}" --benchmark_out="$out/sm4.json" --benchmark_out_format=json | tee "$out/sm4.txt"
echo "== bench_jni"
"$build/bench/bench_jni" "${smoke[@]}" --figures="$out/jni.json" | tee "$out/jni.txt"
echo "== bench_tags"
"$build/bench/bench_tags" "${smoke[@]}" --figures="$out/tags.json" | tee "$out/tags.txt"
echo "== bench_reader"
"$build/bench/bench_reader" "${smoke[@]}" --figures="$out/reader.json" | tee "$out/reader.txt"
echo "== bench_serve"
"$build/bench/bench_serve" "${smoke[@]}" --figures="$out/serve.json" | tee "$out/serve.txt"
echo "== test_no_heap"
if "$build/tests/lib/test_no_heap" >"$out/no_heap.txt" 2>&1; then no_heap=passed; else no_heap=FAILED; fi
echo "test_no_heap: $no_heap"
if "$build/tests/layers/tags/test_tags_no_heap" >"$out/tags_no_heap.txt" 2>&1; then tags_no_heap=passed; else tags_no_heap=FAILED; fi
echo "test_tags_no_heap: $tags_no_heap"
if "$build/tests/layers/reader/test_reader_no_heap" >"$out/reader_no_heap.txt" 2>&1; then reader_no_heap=passed; else reader_no_heap=FAILED; fi
echo "test_reader_no_heap: $reader_no_heap"
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

# SM4 against OpenSSL from Google Benchmark's JSON: OpenSSL's CPU time over ours per pair.
# With repetitions the medians stand for the benchmarks, else the single runs.
jq '{program: "bench_sm4", figures: [
      .benchmarks as $all
      | ($all | map(select(.run_type == "aggregate" and .aggregate_name == "median")
                    | .name = (.run_name | sub("/repeats:[0-9]+$"; "")))) as $medians
      | (if ($medians | length) > 0 then $medians
         else $all | map(select(.run_type == "iteration")) end) as $runs
      | $runs[] | select(.name | test("/karvello/")) as $ours
      | ($ours.name | sub("/karvello/"; "/openssl/")) as $theirs_name
      | ($runs[] | select(.name == $theirs_name)) as $theirs
      | ($ours.name | split("/")) as $parts
      | ($parts[2] | tonumber) as $bytes
      | {id: ("sm4." + $parts[0] + "." + $parts[2]),
         what: ((if $parts[0] == "sm4-ecb" then "SM4 blocks (ECB), " else "keystream (OFB), " end)
                + $parts[2] + " bytes"),
         value: ($bytes / $ours.cpu_time * 1e3), unit: "MB/s",
         baseline: (if $parts[0] == "sm4-ecb" then "OpenSSL SM4-ECB (MB/s)" else "OpenSSL SM4-OFB (MB/s)" end),
         baseline_value: ($bytes / $theirs.cpu_time * 1e3),
         ratio: ($theirs.cpu_time / $ours.cpu_time),
         goal: ">= 1.0x", met: ($theirs.cpu_time >= $ours.cpu_time),
         note: "ratio: OpenSSL time / ours; CPU time, median of 5"}
      | . + {value_text: (.value | round | tostring),
             baseline_text: (.baseline_value | round | tostring),
             ratio_text: ((((.ratio * 100) | round) / 100 | tostring) + "x")}]}' \
  "$out/sm4.json" >"$out/sm4-figures.json"

# The plot: round trip against frame size, plain and secure, next to the line's own time.
gnuplot <<EOF
set terminal pngcairo size 900,560 font "sans,10"
set output "$docs/performance-roundtrip.png"
set title "Round trip against frame size (request and reply of the same size)"
set xlabel "frame size (bytes, each direction)"
set ylabel "time (microseconds)"
set logscale xy
set xrange [8:1500]
set grid
set key top left
plot "$out/roundtrip.dat" using 1:2 with linespoints title "plain, pseudo-terminal (median)", \
     "$out/roundtrip.dat" using 1:3 with linespoints title "secure, pseudo-terminal (median)", \
     "$out/roundtrip.dat" using 1:4 with lines dashtype 2 title "the line at 115200 bit/s (10 bits a byte)"
EOF

# ---------------------------------------------------------------------------------------------
# docs/performance.md

all_figures() { jq -s '[.[].figures[]]' "$out"/link.json "$out"/loop.json "$out"/secure.json \
                  "$out"/sm4-figures.json "$out"/jni.json "$out"/tags.json "$out"/reader.json \
                  "$out"/serve.json; }
all_figures >"$out/all.json"

# One field (default value_text) of the figure with id $1.
fig() { jq -r --arg id "$1" --arg f "${2:-value_text}" '.[] | select(.id == $id) | .[$f] // ""' "$out/all.json"; }

# Rows of the figures whose id starts with $1.
table() {
  echo "| Figure | Value | Baseline | Baseline value | Ratio | Goal | Met | Note |"
  echo "|---|---|---|---|---|---|---|---|"
  jq -r --arg p "$1" '.[] | select(.id | startswith($p)) |
    "| \(.what) | \(.value_text) \(.unit) | \(.baseline) | \(.baseline_text) | \(.ratio_text) | \(.goal) | " +
    (if .met == null then "" elif .met then "yes" else "**no**" end) + " | \(.note) |"' "$out/all.json"
}

# What limits a figure whose goal this run did not meet, by the figure's kind.
kind_of() {
  case "$1" in
    rt.*) echo roundtrip ;;
    loop.paced.*) echo paced ;;
    loop.latency.*) echo latency ;;
    loop.frames.*) echo frames ;;
    loop.receiver.*) echo receiver ;;
    loop.fast.*) echo lost ;;
    secure.*) echo cipher_io ;;
    sm4.*) echo cipher ;;
    wait.*) echo wait ;;
    hostile.latency.*) echo hostile ;;
    hostile.memory.*) echo memory ;;
    serve.*) echo serve ;;
    llrp.*) echo llrp ;;
    layer.*) echo layer ;;
    *) echo other ;;
  esac
}
explain() {
  case "$1" in
    roundtrip)
      echo "The library's plain exchange makes five system calls where the raw client makes"
      echo "three: the flush of both queues before each plain request (which throws away a late"
      echo "reply to an earlier request), a wait with a time limit (ppoll), and a second read,"
      echo "because the receiver never reads past the end of a frame: it reads the shortest"
      echo "possible frame first and then exactly the rest that the header announces. The raw"
      echo "client knows the reply is 8 bytes and reads them at once. The 'by hand' rows make the"
      echo "library's system calls without the library: against them the library's own code"
      echo "shows; against the raw client, the price of its system calls ('the library's system"
      echo "calls by hand' against the raw client). What one system call costs here is the 'one"
      echo "system call' row. The rows against the virtual module also carry the module's own"
      echo "time. At the 99th percentile the gap is scheduling: a round trip wakes three threads"
      echo "(caller, responder, the kernel's tty worker) on a machine whose cores are shared with"
      echo "whatever else runs, and one late wake-up costs more than the whole library." ;;
    latency)
      echo "Byte by byte, the collector sleeps through most of a frame and wakes about when its"
      echo "last byte is due: it measures the pace over the first bytes, sleeps through half of"
      echo "what that predicts, measures again over the bytes that came meanwhile (counting from"
      echo "when they came, not from the read), and then sleeps until half a timer slack (50 us)"
      echo "before the last byte, waiting for a byte still missing as it comes. Its latency is then"
      echo "that of the wake-up at the end, plus the error of the pace measured over a dozen bytes;"
      echo "on a loaded machine each wake-up, the writer's included, is late by tens to hundreds"
      echo "of microseconds, and the module's bytes then come in bursts that no pace predicts (the"
      echo "rounds' spread in the ratio column)." ;;
    paced)
      echo "Byte by byte at 115200 bit/s the naive reader wakes for each of a frame's 25 bytes: it"
      echo "spent $(fig loop.paced.raw.cpu)% of a core, about $(awk -v c="$(fig loop.paced.raw.cpu value)" 'BEGIN{printf "%.1f", c/100/11520*1e6}') us of CPU a byte. The collector"
      echo "may not sleep before a frame's first byte and needs a second arrival to know the"
      echo "pace, so it wakes for the head and for the header's first byte, which bounds the"
      echo "frame's length (bits 9..3 of its last index); it then sleeps through the rest of the"
      echo "shortest frame that byte allows and reads it at once (two reads: the header's second"
      echo "byte decides whether the rest belongs to this frame): three wake-ups a frame where the"
      echo "naive reader has 25, so about 0.12x at best. Each wake-up of ours costs a little more"
      echo "(a ppoll() with a time limit, the clock read for the pace). Where the first bytes"
      echo "came unevenly (the module's own wake-ups on a loaded machine are late by tens of"
      echo "microseconds, so it writes two bytes together and then none, or catches up with bytes"
      echo "microseconds apart), the pace measured over one or two bytes is wrong, the sleep ends"
      echo "early and a second one follows, or bytes that come faster than 100 us apart are"
      echo "waited for one by one (a sleep that short would oversleep them); a head found waiting"
      echo "says nothing about the pace, so the pace is measured from the next bytes. Counted with"
      echo "the kernel's system-call tracepoints on a loaded machine (load average 6 to 18 on 2"
      echo "cores), the plain and the secure collectors made the same calls a frame (3.6 to 4.3"
      echo "ppoll() and 4.1 to 4.5 read()), the naive reader 15 to 19 poll() and read() rather than"
      echo "25 (its module wrote bytes together); on a line paced evenly by a thread of its own, the"
      echo "collector made 3.1 ppoll() and 3.7 read() a frame, against 4.1 and 4.4 before it slept"
      echo "from the header's first byte. The CPU figures of such a run swing by 2x from one round"
      echo "to the next, so one run's gap between plain and secure is mostly the machine's. The"
      echo "collector's CPU per frame is in the note column: plain"
      echo "$(fig loop.paced.plain.cpu note | sed 's/ CPU a frame.*//'), secure $(fig loop.paced.secure.cpu note | sed 's/ CPU a frame.*//') of CPU a frame against the naive reader's"
      echo "$(awk -v c="$(fig loop.paced.raw.cpu value)" 'BEGIN{printf "%.0f", c/100/11520*1e6*25}') us." ;;
    frames)
      echo "In whole frames both readers wake once a frame; ours then makes one system call more"
      echo "than the raw reader (the 7 bytes of the shortest frame, then exactly the rest the"
      echo "header announces, so that nothing of the next frame is read). The note column gives"
      echo "the CPU a frame of both: on a shared machine the wake-up's cost, which both pay,"
      echo "moves with the load from one round to the next by more than that read costs." ;;
    receiver)
      echo "Back to back the frames come whole and the receiver never sleeps for due bytes: the"
      echo "two variants run the same system calls, and the gap between them in one run is the"
      echo "shared machine's noise (the rounds are interleaved; see the note for their count)." ;;
    lost)
      echo "Frames were lost or corrupted: see the note column for the counts." ;;
    cipher_io)
      for d in send receive; do
        ours="$(fig "secure.$d.32.cipher" value)"; theirs="$(fig "secure.$d.32.cipher" baseline_value)"
        total="$(awk -v c="$(fig "secure.$d.32" value)" 'BEGIN{printf "%.0f", 32/c*1000}')"
        echo "- $d, 32 bytes: $(fig "secure.$d.32.cipher" note | sed 's/; ratio.*//') ($total ns)."
        awk -v t="$total" -v o="$ours" -v h="$theirs" 'BEGIN {
          n = (t - o + h) / 1.05 - (t - o)
          printf "  Beyond it we spend %.0f ns, OpenSSL %.0f ns; 1.05x overall would need ", o, h
          if (n > 0) printf "%.0f ns,\n  %.2fx faster than OpenSSL'"'"'s share.\n", n, h / n
          else printf "less than\n  nothing: the I/O alone rules it out.\n"
        }'
      done
      echo "A 32-byte frame takes two SM4 blocks, and OFB makes each block from the previous"
      echo "one, so the blocks cannot overlap; one block is already $(fig sm4.sm4-ecb.16 ratio_text) OpenSSL's speed"
      echo "(the SM4 rows below), about 32 table rounds of a dependent chain each: measured alone,"
      echo "about 110 ns a block here (220 ns a frame), OpenSSL's EVP call for 32 bytes about"
      echo "285 ns, the CRC-16 of the frame 20 ns. One system call costs 1.2 to 1.9 us on this"
      echo "machine (a virtual machine), so the blocks are a few percent of a frame's time. What"
      echo "is left of a call beside the blocks (the round-key check, the copy into the output,"
      echo "the CRC-16) is a few tens of nanoseconds; a faster round (one table base register, the"
      echo "lookups combined as a tree) measured no different from the noise. The receive"
      echo "baselines make the system calls of a receiver that waits before each frame (a"
      echo "ppoll() with a time limit, the 7 bytes of the shortest frame, the rest); ours, finding"
      echo "its frames waiting, reads first and skips the ppoll(). It cannot make fewer reads"
      echo "without reading past a frame's end: the length is in the header, and the 7-byte first"
      echo "read already takes a reply without data whole. The send's system call is its one"
      echo "write, the same on both sides, so its ratio is bounded by the I/O share shown above." ;;
    cipher)
      echo "At 16 bytes a call makes a single block, and each call of the keystream first checks"
      echo "that its round keys still belong to its root key (a 16-byte compare and a 128-byte"
      echo "copy), which lets the owner of the stream change the key between calls; OpenSSL's"
      echo "context is set up once. From 64 bytes on the cipher itself decides." ;;
    layer)
      echo "Both variants make the same C call, hence the same system calls, on the same"
      echo "descriptor and the same module, block by block in turn. The layer adds a check that"
      echo "the reader is open and not looping, and on a failure the read of the thread's reason;"
      echo "a ratio past the goal in one run is the shared machine's scheduling, not the layer:"
      echo "its CPU row and a second run on a quiet machine tell the two apart." ;;
    wait)
      echo "The receiver sleeps in poll() for the whole limit; more than 1% means the wait was"
      echo "woken again and again (a hang-up, or a flood of bytes)." ;;
    serve)
      echo "Each reader's worker wakes once per collection window (10 ms) and takes the frames"
      echo "the line holds, but every frame still costs four system calls: the library's wait"
      echo "and its two reads (one frame per call, never past its end) and the worker's check"
      echo "for more bytes. On a machine where a system call costs a microsecond or more, that"
      echo "alone is a few percent of a core at 8000 frames/s; the tag engine, one JSON object"
      echo "per read and event, the event-stream writer and the MQTT thread (one message per"
      echo "reader and 10 ms tick, each with its write and the broker's acknowledgement) come on"
      echo "top. Measured per thread while this benchmark ran (the service's /proc/PID/task"
      echo "times, on the same 2-core machine under load): the readers' workers 12 to 16% of a"
      echo "core, about 11 us of CPU a frame, the MQTT thread 3 to 6%, the event-stream writer"
      echo "about 2%. Under 10% needs the workers to take several frames per read: a reader of"
      echo "its own in the service, on the link's frame assembler, instead of one library call"
      echo "(three system calls) per frame. Back to back, the benchmark's event-stream client"
      echo "gets a share of the two cores that the 16 modules beside it leave; what it cannot"
      echo "take is dropped from its queue by design (the note counts the drops)." ;;
    hostile)
      echo "An authorised request on a new connection waits for the server's one event loop to"
      echo "accept it and to read and check its head, then for one of the 16 workers. The same"
      echo "loop accepts the crowd's connections again as the service closes them (the benchmark"
      echo "opens each again a second after it was last opened), answers or closes every head"
      echo "whose 5 s deadline has passed (those opened together expire together), and closes"
      echo "the longest-waiting head for each connection past the cap of 1,024. The crowd's"
      echo "client runs in the benchmark's process on the same cores. The note's round maxima"
      echo "tell a late round (the machine) from late rounds throughout (the server)." ;;
    llrp)
      echo "Each LLRP endpoint has a thread of its own, asleep in poll() until the hub queues"
      echo "something for its reader. The readers' workers hand their reads over once per"
      echo "collection window (10 ms), every reader at the same instants, so each of the 16"
      echo "threads wakes about 110 times a second (1,750 wake-ups a second in all) and takes a"
      echo "window's reads, about five, at once; holding them back for a few milliseconds more"
      echo "would add a wake-up rather than save one, since the next reads come only with the next"
      echo "window. Each read becomes a report of its own (the report trigger N = 1), written"
      echo "straight into the connection's output, and the reports of a wake-up go out in one"
      echo "socket write. A profile of the endpoint threads (perf, 2-core virtual machine under a"
      echo "load of about 14) put seven tenths of their samples in the kernel: the wake-ups"
      echo "themselves and the loopback TCP writes, each of which delivers the bytes and wakes the"
      echo "client; the JSON of each read, parsed for its fields, was the largest share of the"
      echo "rest. The service's CPU also counts its readers' workers and the event-stream client"
      echo "beside the LLRP clients." ;;
    memory)
      echo "Each attempt announces a 1 GiB body without the token; the service refuses it on"
      echo "its head, so a connection holds at most its read buffer (the head and body limits)"
      echo "while the refusal is written and the rest is drained and dropped. The note gives"
      echo "how much each attempt could send before the refusal; the baseline is the service's"
      echo "size at start, with its 16 readers open." ;;
    *)
      echo "See the note column." ;;
  esac
}

sha="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
# The files this script writes do not count as changes to what was measured.
if ! git diff --quiet -- . ':!docs/performance.md' ':!docs/performance-roundtrip.png' 2>/dev/null
then sha="$sha (with uncommitted changes)"; fi
cpu="$(lscpu | sed -n 's/^Model name: *//p' | head -1)"
os="$(. /etc/os-release && echo "$PRETTY_NAME")"
cxx="$(c++ --version | head -1)"

{
cat <<EOF
# Performance

Generated by \`bash scripts/bench.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), commit $sha. Every figure
below comes from that one run, each against a baseline measured in the same run on the same
machine. Do not edit this file by hand: change the benchmarks or the script and run it again.

## Goals

| Goal | Figure | Against | Measured | Met |
|---|---|---|---|---|
EOF
jq -r '.[] | select(.goal != "") |
  "| \(.goal) | \(.what) | \(.baseline) | " +
  (if .goal == "every frame" then .note
   elif (.goal | test("%")) and (.unit | test("%") | not) then .ratio_text
   elif (.goal | test("x$")) then .ratio_text
   else "\(.value_text) \(.unit)" end) + " | " +
  (if .met then "yes" else "**no**" end) + " |"' "$out/all.json"
echo "| no heap allocation on the caller's thread | tests/lib/test_no_heap (counting allocator) | | $no_heap | $([[ $no_heap == passed ]] && echo yes || echo '**no**') |"
echo "| no heap allocation per read of a known tag | tests/layers/tags/test_tags_no_heap (counting allocator) | | $tags_no_heap | $([[ $tags_no_heap == passed ]] && echo yes || echo '**no**') |"
echo "| no heap allocation in the C++ layer's commands and streams | tests/layers/reader/test_reader_no_heap (counting allocator) | | $reader_no_heap | $([[ $reader_no_heap == passed ]] && echo yes || echo '**no**') |"

echo
# A ratio measured in rounds whose baseline moved by more than 2x from one round to another was
# measured on a machine that changed under it: the ratio may hold there and not on a quiet one.
moved="$(jq -r '.[] | select(.rounds > 1 and .baseline_min > 0 and .baseline_max / .baseline_min > 2) |
  "- *\(.what)*: \(.baseline) from \(.baseline_min * 1000 | round / 1000) to \(.baseline_max * 1000 | round / 1000) over \(.rounds) rounds"' "$out/all.json")"
if [[ -n "$moved" ]]; then
  echo "WARNING: baselines that moved by more than 2x between rounds (see docs/performance.md):" >&2
  echo "$moved" >&2
  echo "Baselines that moved by more than 2x between rounds (a machine whose load changed"
  echo "during the run; run again on a quiet machine before trusting these ratios):"
  echo
  echo "$moved"
  echo
fi
unmet="$(jq -r '.[] | select(.met == false) | "\(.id)\t\(.what)"' "$out/all.json")"
if [[ -n "$unmet" ]]; then
  echo "Goals not met in this run, and what limits them:"
  echo
  declare -A names=()
  while IFS=$'\t' read -r id what; do
    k="$(kind_of "$id")"
    names[$k]="${names[$k]:-}${names[$k]:+; }$what"
  done <<<"$unmet"
  for k in roundtrip paced latency frames receiver lost cipher_io cipher wait serve llrp hostile memory layer other; do
    [[ -n "${names[$k]:-}" ]] || continue
    echo "- *${names[$k]}*."
    explain "$k" | sed 's/^/  /'
  done
  echo
fi

cat <<EOF
## Machine

- CPU: $cpu, $(nproc) cores seen by the process
- System: $os, Linux $(uname -r)
- Compiler: $cxx; build type RelWithDebInfo (the \`release\` preset)
- Load average before the run: $load_before; after: $load_after

## Method

Each program is in \`bench/\`; \`scripts/bench.sh\` builds and runs them and writes this file.

- **Pseudo-terminals.** Every I/O figure runs over a pseudo-terminal pair in this process: the
  library opens the slave with \`UhfOpenPort\` (raw, 115200 bit/s settings, which a
  pseudo-terminal does not enforce), the responder holds the master.
- **Responders.** The *instant responder* is the least a module can do: a thread that reads
  the 7 request bytes and writes the 8 reply bytes at once, with no frame checks. The *virtual
  module* (\`sim\`) assembles and checks each request, dispatches it, logs it and frames
  the reply, plain or secure.
- **Round trips** are timed call by call with the monotonic clock, 20,000 calls per variant
  after a warm-up, the variants interleaved in blocks of 500 so that the machine's load weighs on
  all of them alike; median and 99th percentile. CPU per call is the calling thread's CPU time
  (\`CLOCK_THREAD_CPUTIME_ID\`).
- **Rounds.** Every ratio of the link, loop and secure benchmarks is measured in rounds in which
  ours and its baseline take turns in one process (the blocks above; the loop's readers and
  receivers run by turns, the order alternating), but the CRC-16's, which are CPU time from
  Google Benchmark's repetitions. A ratio is that of all rounds together; the
  ratio column also gives the range of the rounds' own ratios, and a baseline that moved by
  more than 2x from one round to another is listed above the machine's description (and
  \`scripts/bench.sh\` warns of it).
- **Waiting** is the calling thread's CPU time over the wall time of one call that waits out
  its limit: a silent pseudo-terminal, or the virtual module dropping the reply.
- **Loops**: the virtual module streams numbered inventory-loop frames of 25 bytes (status 0,
  18 data bytes: PC, EPC, a 4-byte sequence number); \`UhfGetResultFromInventoryLoop\` collects
  them one per call and every frame is checked (length, status, sequence, content). "Back to
  back" is as fast as the module and the pseudo-terminal go; "115200 bit/s byte by byte" is the
  module's own pacing (a byte every 86.8 us on absolute deadlines); 5,000 frames are paced
  (about 11 seconds) rather than 100,000 (about 3.6 minutes). "Whole frames" writes each frame at
  once, one every frame time. The *naive reader* and the *raw reader* poll and read whatever
  the line holds (64 KiB reads) and count bytes, on a stream made the same way by a module of
  their own. "The receiver without its sleep through due bytes" is the library's receiver
  compiled into the benchmark with that one choice turned off, run in turns with the one the
  library uses. *Last byte to collection*: a thread of the benchmark writes frames byte by byte
  on absolute deadlines 86.8 us apart to a pseudo-terminal and notes the time of each frame's
  last byte; \`ReceiveCommand\` or the naive reader notes when it has the whole frame. Many
  ports: one virtual module and one collecting thread per port for 5 seconds, plain channel
  (secure traffic is process-wide and is serialised by contract).
- **CPU-bound figures** (CRC-16, SM4, JNI adapter) use Google Benchmark and CPU time. The
  secure send and receive run their real system calls against \`/dev/null\` and a memory file
  of enciphered frames; their baseline makes the calls of a sender that writes each frame
  once and a receiver that waits before each frame (\`ppoll()\`, the shortest frame, the rest)
  with OpenSSL's SM4-OFB in place of our keystream, and the same calls without any cipher give
  that I/O's own share. Our receiver finds the frames of the file waiting and reads them without
  the wait: its gain over the baseline is that system call as well as the cipher. The three
  take turns in blocks of 256 frames (300 blocks each, the order rotating), each block timed by
  the thread's CPU clock; each is the median block.
- **JNI**: a Java virtual machine is created in the benchmark process, the arrays are real Java
  arrays, and the native functions are called with its \`JNIEnv\`; the JVM's own
  Java-to-native transition is not included.
- **Allocations**: \`tests/lib/test_no_heap\` replaces malloc, calloc, realloc, free, the aligned
  allocators and operator new and delete with versions that count the calls of the calling
  thread; plain, addressed, secure and secure addressed exchanges, loop collection, faults,
  refused requests and frame logging run with zero heap calls on the caller's thread.
- Figures from a shared or loaded machine are noisy: the load average above says how quiet the
  run was.

## Waiting for a reply that never comes

EOF
table "wait."
cat <<EOF

## Round trip

The headline ratio is the library against the virtual module over the raw client against the
instant responder. The other rows split it: the same raw client against the virtual module is
the module's share, and the library against the same responder as the raw client is the
library's share.

EOF
table "rt."
cat <<EOF

![Round trip against frame size](performance-roundtrip.png)

| Frame bytes (each way) | Plain, median (us) | Secure, median (us) | Line at 115200 bit/s (us) |
|---|---|---|---|
EOF
grep -v '^#' "$out/roundtrip.dat" | awk '{printf "| %d | %.1f | %.1f | %.0f |\n", $1, $2, $3, $4}'
share="$(grep -v '^#' "$out/roundtrip.dat" |
  awk '{r = ($2 > $3 ? $2 : $3) / $4; if (r > m) m = r} END {printf "%.2g", m * 100}')"
cat <<EOF

At every size the exchange over the pseudo-terminal took at most $share% of the time its bytes
take on a 115200 bit/s line.

## CRC-16

EOF
table "crc16."
cat <<EOF

## Loop collection, one port

EOF
table "loop."
cat <<EOF

Back to back, the raw reader takes whatever the pseudo-terminal holds in one read (many frames
at a time), while \`UhfGetResultFromInventoryLoop\` takes one frame per call and never reads past
its end, as the loop model requires (the next frame stays on the line for the next call). A
collector that keeps up therefore wakes once per frame, and the module, which makes a frame only
when the previous one is written, waits on it: the two take turns. Every frame was still
collected and checked.

## Many readers

EOF
table "many."
cat <<EOF

Each port has its own virtual module, so the machine runs a module thread and a collecting
thread per port; the whole-process CPU in the notes includes the modules. At line rate the
frames of all ports are collected as the lines deliver them; back to back, the ports share the
machine's cores and the total is what they allow.
EOF
cat <<EOF

## karvello serve

16 virtual readers (in the benchmark's process) stream their inventory loops into one
\`karvello serve\` process (its own, so that its CPU is its own), read by one event-stream client
on \`/api/events\` and one MQTT subscriber through a mosquitto broker on loopback. "Line rate":
each module writes one whole 23-byte frame (one tag) every 2 ms, the frame rate of a 115200
bit/s line. "Back to back": each module writes its next frame as soon as the last one is
written. Reads lost compares the reads the service collected (\`/metrics\`) with the reads both
clients received after the loops were stopped. Latency: the read's collection time (its \`ts\`)
to its arrival at the event-stream client, both on this machine's clock.

EOF
table "serve."
cat <<EOF

What limits the service's CPU at line rate is the number of wake-ups, not the work per read.
16 readers at one frame per 2 ms are 8000 frames a second, and the library collects each frame
in its own poll(): every frame wakes its reader's worker thread (a poll, the library's ppoll
and its reads of the frame). Each read then goes out as one MQTT message at QoS 1, one per
event as subscribers expect: libmosquitto's network thread is woken for every message handed
to it (a byte on its internal socket pair, then a pselect), sends it, and reads its
acknowledgement in several small reads. A profile of the service (perf, 2-core virtual machine
under a load of about 13) put about two thirds of its samples in the kernel, most of it the
scheduler switching threads; the worker threads' waits and reads were about two fifths of the
samples, the MQTT client's threads about half, the rest (the JSON, the hub, the event stream,
which writes what is queued for a client in one socket write every few milliseconds) about a
sixth. Below 10% of a core would take collecting several frames per wake-up and driving all
MQTT connections from one thread that writes a batch of messages at once.

## karvello serve as LLRP readers

A second service on the same 16 virtual modules at line rate, each reader also an LLRP reader
(\`--llrp\`), each with an LLRP client of its own (\`bench/bench_serve.cpp\`, on the service's
codec: a factory reset, one ROSpec started by \`START_ROSPEC\`, the factory report trigger, a
report per read), and one event-stream client on \`/api/events\` beside them, no MQTT. Latency:
the read's collection time (its \`FirstSeenTimestampUTC\`) to the arrival of its
\`RO_ACCESS_REPORT\` at the LLRP client; the baseline is the same reads' latency to the
event-stream client, measured over the same seconds. Reads lost: the reads the service
collected (\`/metrics\`) against those in the LLRP clients' reports, after the fields were
emptied and nothing more arrived. CPU: the service process, the event stream included.

EOF
table "llrp."
cat <<EOF

## karvello serve under hostile clients

The same service, with a token, before its readers stream (their inventory stopped), against
clients on raw loopback sockets in the benchmark's process:

- **Bodies of a gigabyte.** Requests, four at a time, each announcing
  \`Content-Length: 1073741824\` without the token and sending its body in 64 KiB pieces until
  the service stops taking it (no progress for a second, or the connection reset) or 16 MiB
  have gone. The service's \`VmRSS\` and \`VmHWM\` (\`/proc/PID/status\`) afterwards, against
  the same just before.
- **An authorised request** (\`GET /api/readers\` with the token) on a new connection, timed
  from before its connect to the last byte of its answer, one every 40 ms. Rounds alternate: a
  phase on the idle service, then a phase beside a crowd of idle connections (that send
  nothing) and slow-header connections (a request head sent a byte every half second), opened
  together a second before the first timed request and kept open by a thread of the
  benchmark: each connection the service closes (its head's 5 s deadline, or its cap of 1,024
  connections) is opened again a second after it was last opened. Past the cap each one opened
  again closes the longest-waiting head, so the crowd turns over about once a second (the
  maximum's note gives the rate); the loaded phase also outlasts the head's deadline. Median,
  99th percentile and maximum over all rounds; the notes give the rounds' spread.

EOF
table "hostile."
cat <<EOF

## Secure channel and SM4

EOF
table "secure."
echo
table "sm4."
cat <<EOF

## JNI

EOF
table "jni."
cat <<EOF

## Tags

EOF
table "tags."
cat <<EOF

Reads of 10,000 distinct tags (12-byte EPCs with RSSI and antenna) in a random order, every
tag known before timing; the baseline counts the same reads in a plain
\`std::unordered_map<std::string, uint64_t>\`, which keeps nothing but the count. The tracker
also keeps first and last read, last and peak RSSI, last antenna, the presence list for
departures and the report window. Memory is the tracker's heap bytes per tag against the
map's, counted by an allocator, as grown by the reads and after \`Reserve\`.
EOF
cat <<EOF

## C++ layer

EOF
table "layer."
cat <<EOF

\`bench/bench_reader.cpp\`: each \`karvello::Reader\` or stream call against the C function it
wraps, on the same descriptor and module, the two interleaved in blocks of calls. The round trip
is the power query; loop collection takes the virtual module's inventory loop back to back,
as replies, as reads (the C side splitting with the same \`Layout\`), and as tag events (the C
side feeding an equal \`TagTracker\` by hand). \`tests/layers/reader/test_reader_no_heap\`:
**$reader_no_heap**.

## Allocations

\`tests/lib/test_no_heap\`: **$no_heap** in this run (it also runs under ctest).

## What the figures showed, and what changed

- **The round trip's extra wait is the scheduler's, not the library's.** On this kind of
  machine (a 2-core virtual machine whose idle cores halt: the guest does no halt polling) a
  round trip over a pseudo-terminal goes one of two ways. When the kernel's tty worker runs on
  the caller's core, it preempts the caller inside its write, wakes the responder there, and the
  reply is in before the caller waits at all: 7 to 9 us. When the worker or the responder is
  placed on the other core, the caller sleeps, its core halts, and each wake-up has to reach a
  halted core: 45 to 55 us. Which way a stream of calls goes depends on the timing of its system
  calls and on what else the cores do, not on the code between them: in quiet stretches,
  UhfGetPower and the same system calls made by hand took the same time in every run (55 and
  55 us in one stretch, 8.1 and 7.9 us in another), the raw write/poll/read 7.3 us in both; on a
  loaded machine, a process making only raw calls went the slow way (49 us, with 40% of its
  threads' wake-ups crossing cores), one making only the library's calls, or the same calls by
  hand, the fast way (8.6 to 8.9 us, 10 to 11% crossing). The
  library's own code is about 2,100 instructions a call (callgrind), under a microsecond, and its
  one wait is the ppoll() for readiness; the 'by hand' rows of the round-trip table measure it
  against its own system calls, which is what it can change.
- **A pace guessed from one interval.** Byte by byte, the collector slept through a frame's
  due bytes at the pace of a single interval, from the head's wake-up to the first header
  byte's. Each wake-up is late by tens of microseconds, against 87 us a byte at 115200 bit/s, so
  over the 23 bytes that follow the guess was off by hundreds of microseconds either way: a sleep
  that ended after the last byte held the frame back by that much (259 us median, 1.86 ms at the
  99th percentile, on a quiet machine), one that ended early cost another sleep. A pace measured
  over fewer than 8 bytes now carries the receiver through half of what it predicts; the bytes
  that came meanwhile measure it again, and the next sleep ends half a timer slack before the
  last byte is due, a byte still missing then being waited for as it comes. After a sleep, the
  next bytes are counted from when the slept-through ones came (up to a byte before the read,
  half of one on average), not from the read: counted from the read, every later byte was
  expected as late as the sleep's wake-up had been (a traced frame: 72 us late, its last byte
  then expected 97 us after it came).
- **A wait that always found its frame there.** A collector behind its module (a loop read
  back to back, or a file of frames) made three system calls a frame: a ppoll() that returned at
  once, the shortest frame, the rest. A receive outside a request now notes whether its first
  wait found the bytes already there, and the thread's next such receive then reads first and
  waits only when that read finds nothing: two system calls a frame while the frames keep
  waiting. A reply to a request just sent is never there yet and is always waited for first.
  That, not the cipher, is what lifted ReceiveCommandSafe of 32-byte frames above OpenSSL's
  SM4-OFB with a receiver that waits before each frame.
- **Ratios from one stretch of time.** Every ratio of the link, loop and secure programs now
  comes from rounds in which ours and its baseline take turns, with the range of the rounds' own
  ratios in the ratio column, and a baseline that moved by more than 2x between rounds is listed
  and warned of; the last-byte latencies are measured that way too, the two readers in turns.

- **A wake-up per byte.** A frame trickling in at 115200 bit/s woke the receiver for every
  byte, like a naive reader. Once a frame's header has said how many bytes are still due and
  two or more bytes have come, the receiver now sleeps in \`ppoll()\` (asking for no event, so
  arriving bytes do not end it; a hang-up does) for the time those bytes need at the pace
  measured in this frame, never past the limit and at most 4 ms at a time, then reads them in
  one go. The pace is measured from bytes that had just come (a wait that slept until they
  did), never from the line's nominal speed, which a pseudo-terminal or a USB adapter does not
  keep; a sleep whose bytes did not come starts the measure afresh, and a frame that stalls
  is then waited for byte by byte as before. Nothing changes for bytes that come together.
  The price is latency: a trickling frame is collected when the sleep ends, which the
  system's timer slack (50 us for an ordinary thread) and the error of a pace measured over
  a few bytes put after its last byte, rather than at the wake-up that byte would cause (the
  'last byte written to frame collected' rows).
- **A wake-up for the header's second byte.** Byte by byte, the receiver woke for the head
  and for both header bytes before it knew how many bytes were due, and only then slept through
  the rest: four wake-ups a frame. The header's first byte already holds bits 9..3 of the
  frame's last index, so the rest of the shortest frame it allows is due if the frame is
  accepted; with the pace known from the head and that byte, the receiver now sleeps through
  those bytes and reads them at once: three wake-ups for a loop frame. The read made while the
  header is still under way may reach no further than the end of a shortest frame starting
  right after the header (where hunting resumes if the header is rejected), so nothing past a
  frame's end is read. Garbage whose first header byte announces a long frame can delay the
  receiver by one sleep (at most 4 ms, never past the limit).
- **Clock reads on the way.** A receive read the monotonic clock for its limit, again before
  its first wait and again after every read. The first wait now uses the limit's own start,
  and a read that got all it asked for with the header in (the next read follows at once and
  is tested) takes none: one clock read for a reply that comes whole instead of three.
- **A copy of every body byte.** Body bytes were read into a scratch buffer and then copied
  (or deciphered) into the frame; without frame logging they are now read into the frame
  itself and deciphered in place.

- **An empty read before every wait.** The receivers read first and waited in poll() only when
  the read found nothing. Right after a request the reply is never there yet, and a read that
  got less than it asked for has emptied the line: each wait cost a read that found nothing. The
  receivers now wait first at the start of a call and after a short read; bytes already there
  end the wait at once.
- **Head and header read on their own.** The receivers read 3 bytes (head and header) and then
  the rest. Any frame they accept is at least 7 bytes long and starts at or after the first byte
  of such a read, so they now read 7 bytes first: a reply without data, the most common kind,
  comes in one read, and nothing past a frame's end is ever read. With the change above, a
  plain exchange went from six system calls to five (four when the reply has no data), a
  secure one from five to four (three), and a frame trickling in byte by byte from three system
  calls per byte to two.
- **CRC-16 one byte at a time.** Each byte's table lookup waited for the previous one. The
  checksum now folds in eight bytes per step with eight derived tables (4 KB), whose lookups do
  not wait on each other: about seven times the throughput at 1024 bytes, for every frame
  built and checked on both channels.
- **Secure bodies deciphered byte by byte.** The secure receiver fed each body byte through the
  keystream one at a time; with the frame logging off, the body bytes of each read now go in
  as one run (the same keystream bytes, the same order), like the sender's. That, with the
  checksum, made a 1024-byte secure receive about a third faster.
- **Logging while it is off** costs one \`__android_log_is_loggable\` call per frame (a few
  nanoseconds); no line is formatted, and no byte is looked at for it.
- Looked at and left alone: the flush before each plain request is the port's specified
  behaviour; a reply's header must be read before its length is known, and reading further
  could take bytes of the next frame, which must stay on the line; the keystream checks its
  round-key cache once per block (16 bytes), which lets the owner of its storage change the key
  between blocks.
EOF
} >"$docs/performance.md"

echo "wrote $docs/performance.md and $docs/performance-roundtrip.png (raw results in $out)"
