// karvello serve: the readers as a service (apps/serve). This file turns the command line into
// the service's options, starts the virtual modules it asks for, and runs until SIGINT, SIGTERM
// or SIGHUP.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "commands.h"
#include "options.h"
#include "serve/llrp_endpoint.h"
#include "serve/service.h"
#include "serve/virtual_module_port.h"
#include "signals.h"
#include "sim/field_file.h"

namespace karvello::cli {

namespace {

// The virtual module's one-tag inventory record with its RSSI and antenna bytes.
constexpr const char* kVirtualLayout = "len pc epc rssi antenna";

// The values CLI11 binds for the serve subcommand. The defaults set here are the ones
// capture_default_str shows in the help. The *_ms fields are milliseconds, each bounded by a
// CLI::Range check. `key` holds only "epc" or "epc+tid" once its validator has passed.
struct ServeOptions {
    std::vector<std::string> readers;
    std::string listen = "127.0.0.1:8787";
    std::string token_file;
    std::vector<std::string> allowed_hosts;
    bool allow_writes = false;
    std::string tls_cert;
    std::string tls_key;
    bool inventory = false;
    std::string layout;
    long absence_ms = 2000;
    long summary_ms = 0;
    long report_ms = 0;
    std::string key = "epc";
    std::size_t queue = 8192;
    long collect_window_ms = 10;
    std::string mqtt;
    std::string mqtt_user;
    std::string mqtt_password_file;
    std::string mqtt_cafile;
    std::string mqtt_cert;
    std::string mqtt_key;
    std::string mqtt_client_id;
    std::size_t mqtt_batch = 100;
    std::vector<std::string> llrp;
    bool llrp_insecure = false;
    std::string llrp_tls_cert;
    std::string llrp_tls_key;
};

// A file that holds a secret (a token, a password, the secure channel's keys) should be the
// owner's alone.
void WarnIfOthersCanRead(const std::string& path) {
    // A failed stat skips the warning without an error. 0077 keeps only the group and other
    // permission bits. For example, mode 0640 leaves 0040 and warns, while 0600 leaves 0 and stays
    // quiet.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & 0077) != 0) {
        std::cerr << "karvello: warning: " << path << " can be read by other users: chmod 600 it\n";
    }
}

// Returns the file's whole text with leading and trailing whitespace trimmed, so the newline an
// editor leaves at the end never becomes part of the token or password. The permission warning
// comes only after a read that succeeded.
std::string ReadSecret(const std::string& path, const std::string& what) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // A file that could not be opened leaves `in` failed and ends here. An empty file passes this
    // check and is refused by the empty check below.
    if (!in) throw Failure(kExitSetup, "cannot read " + what + " " + path);
    std::string s = text.str();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
    if (s.empty()) throw Failure(kExitSetup, what + " " + path + " is empty");
    WarnIfOthersCanRead(path);
    return s;
}

// Splits at the last colon, so an IPv6 host works with or without brackets. "[::1]:8787" gives
// "[::1]", stripped to "::1", with port 8787; "::1:8787" also gives host "::1" and port 8787.
void SplitHostPort(const std::string& listen, std::string& host, int& port) {
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos)
        throw Failure(kExitUsage, "--listen " + listen + ": expected HOST:PORT");
    host = listen.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const auto p = ParseNumber(listen.substr(colon + 1));
    // ":8787" is refused because its host is empty. Port 0 is accepted and asks for any free port.
    if (host.empty() || !p || *p < 0 || *p > 65535) {
        throw Failure(kExitUsage, "--listen " + listen +
                                      ": expected HOST:PORT, PORT 0..65535 (0: any free port)");
    }
    port = static_cast<int>(*p);
}

// NAME=PORT[,secure]: PORT is a serial device or "virtual".
serve::ReaderConfig ReaderFrom(const std::string& spec, const ServeOptions& o,
                               const GlobalOptions& g, const std::optional<Keys>& keys) {
    // The split is at the first '=', so NAME can never hold '=' while PORT may. "=tty" (empty
    // name) and "dock=" (empty port) are both refused here.
    const std::size_t eq = spec.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size()) {
        throw Failure(kExitUsage, "--reader " + spec +
                                      ": expected NAME=PORT (PORT: a serial device, or virtual)");
    }
    serve::ReaderConfig r;
    r.name = spec.substr(0, eq);
    // The name goes into JSON, URLs, MQTT topics and metric labels: text, and none of their
    // separators.
    try {
        (void)serve::Json(r.name).dump();  // checks the UTF-8: no overlong form, no surrogate
    } catch (const serve::Json::type_error&) {
        // The message leaves out the spec because its bytes are not valid text.
        throw Failure(kExitUsage,
                      "--reader: a reader name is UTF-8 text; this one holds other bytes (check "
                      "the shell's or the script's character set)");
    }
    // Covers MQTT's level separator and wildcards (/ + #), URL query characters (? &), space and
    // the double quote. For example, "dock/1=virtual" is refused.
    if (r.name.find_first_of("/+#?& \"") != std::string::npos) {
        throw Failure(kExitUsage,
                      "--reader " + spec + ": a reader name may not hold / + # ? & space or quote");
    }
    std::string rest = spec.substr(eq + 1);
    bool secure = false;
    // Only one option may follow the first comma. "ttyUSB0,secure,x" gives the option "secure,x",
    // which is refused as unknown.
    if (const std::size_t comma = rest.find(','); comma != std::string::npos) {
        const std::string opt = rest.substr(comma + 1);
        rest = rest.substr(0, comma);
        if (opt != "secure")
            throw Failure(kExitUsage,
                          "--reader " + spec + ": unknown option " + opt + " (known: secure)");
        secure = true;
    }
    r.port = rest;
    if (secure) {
        // A reader marked secure needs a key from --key-file or --key-env, because RunServe
        // refuses a key given on the command line.
        if (!keys)
            throw Failure(kExitUsage, "reader " + r.name +
                                          " is secure: give the key with --key-file or --key-env");
        // Copies the resolved key and IV into the service's own Keys type for this reader.
        serve::Keys k;
        k.key = keys->key;
        k.iv = keys->iv;
        r.keys = k;
    }
    // The global --address applies to every reader. For a virtual reader it also goes into the
    // module setup below, so the module answers only that address.
    if (!g.address.empty()) {
        const ByteString a = HexValue(g.address);
        r.address = std::array<std::uint8_t, 2>{a[0], a[1]};
    }
    // Like the address, the global baud gives the same speed code to every reader.
    r.speed_code = SpeedCode(g.baud);
    // The tag-tracking timings are the same for all readers. A summary or report interval of 0
    // turns that event off, per the options' help.
    r.engine.absence = std::chrono::milliseconds(o.absence_ms);
    r.engine.summary_every = std::chrono::milliseconds(o.summary_ms);
    r.engine.report_window = std::chrono::milliseconds(o.report_ms);
    // Anything other than "epc+tid" keys tags by EPC alone; the validator on --key allows no third
    // value.
    r.engine.epc_and_tid = o.key == "epc+tid";
    r.inventory = o.inventory;
    // The PORT "virtual" selects the in-process module, built from the global field, faults and
    // pacing. It is created here, while the options are still being turned into readers, so a bad
    // field file or fault list fails before the service starts.
    if (rest == "virtual") {
        sim::ModuleSetup setup;
        setup.field = g.field;
        // The module gets the keys only when the reader is secure, so the module and the reader
        // agree on which channel they use.
        if (secure) setup.keys = keys;
        setup.address = r.address;
        setup.faults = g.faults;
        setup.pacing = g.pacing;
        // The virtual module's inventory records carry each tag's RSSI and antenna, so that
        // the page and the events show them.
        setup.report_rssi_and_antenna = true;
        auto module = FromSim([&] { return sim::MakeModule(setup); });
        // A virtual reader always uses its fixed record layout; --layout applies only to serial
        // readers.
        r.engine.layout = kVirtualLayout;
        r.source = std::make_shared<serve::VirtualModulePort>(std::move(module));
    } else {
        // When --layout is not given, o.layout is empty here.
        r.source = std::make_shared<serve::DevicePort>(rest);
        r.engine.layout = o.layout;
    }
    return r;
}

// The LLRP endpoints of --llrp, their metrics added to the service's.
std::unique_ptr<serve::LlrpServer> StartLlrp(const ServeOptions& o, bool allow_writes,
                                             const std::vector<std::string>& readers,
                                             serve::Service& service) {
    // Endpoints written without NAME= belong to the first reader. Its name is the text of the
    // first spec before '=', which is "virtual" under the default spec. `readers` is never empty
    // because RunServe substitutes the default.
    serve::LlrpOptions lo;
    const std::string first = readers.front().substr(0, readers.front().find('='));
    for (const std::string& spec : o.llrp)
        lo.endpoints.push_back(serve::ParseLlrpEndpoint(spec, first));
    lo.insecure = o.llrp_insecure;
    lo.tls_cert = o.llrp_tls_cert;
    lo.tls_key = o.llrp_tls_key;
    lo.allow_writes = allow_writes;
    auto server = std::make_unique<serve::LlrpServer>(std::move(lo), service);
    // The service calls this lambda when it builds its metrics. The lambda holds only the server's
    // raw pointer; ownership stays with the returned unique_ptr.
    service.AddMetrics([s = server.get()] { return s->Metrics(); });
    if (o.llrp_insecure)
        std::cerr << "karvello: warning: --llrp-insecure: LLRP clients are not authenticated; "
                     "anyone who reaches the LLRP port controls the reader\n";
    return server;
}

// Order matters here. First it refuses global options that do not fit a service and blocks the
// stop signals before any thread exists. Then it builds every reader, so a bad spec fails before
// anything runs, and starts the service and then LLRP. It prints the URL, waits for a signal, and
// stops LLRP before the service.
void RunServe(const ServeOptions& o, const GlobalOptions& g) {
    if (!g.keys.key.empty() || !g.keys.iv.empty()) {
        throw Failure(kExitUsage,
                      "karvello serve takes no key on the command line (ps shows it): use "
                      "--key-file or --key-env");
    }
    if (!g.port.empty()) {
        throw Failure(kExitUsage, "karvello serve names its readers: --reader NAME=" + g.port +
                                      " instead of --port");
    }
    if (g.secure)
        throw Failure(kExitUsage,
                      "karvello serve: mark a secure reader with --reader NAME=PORT,secure");
    if (!g.trace.empty()) {
        throw Failure(kExitUsage,
                      "karvello serve writes no frame trace (--trace): its readers run at once, "
                      "for as long as it runs. Trace one reader with a single command instead "
                      "(karvello --trace FILE --port PORT uhf inventory), or watch the service's "
                      "event stream and /metrics");
    }
    // Without --key-file or --key-env, `keys` is empty, and any reader marked secure then fails in
    // ReaderFrom.
    const std::optional<Keys> keys = g.keys.Resolve();
    if (!g.keys.file.empty()) WarnIfOthersCanRead(g.keys.file);

    // Before any thread starts: SIGINT, SIGTERM and SIGHUP (the terminal or SSH session that
    // runs the service went away) are taken by sigwait below, never by a worker thread, and
    // each stops the service cleanly: every loop ended on its module, the lines quiet.
    const sigset_t stop_signals = EndingSignals();
    // Threads started later inherit this mask, which is why it must come before the Service is
    // constructed and started.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // With SIGPIPE ignored, writing to an HTTP client or broker whose connection has closed
    // returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    serve::ServiceOptions so;
    SplitHostPort(o.listen, so.host, so.port);
    if (!o.token_file.empty()) so.token = ReadSecret(o.token_file, "token file");
    so.allow_writes = o.allow_writes;
    so.allowed_hosts = o.allowed_hosts;
    so.tls_cert = o.tls_cert;
    so.tls_key = o.tls_key;
    so.client_queue = o.queue;
    so.timing.collect_window = std::chrono::milliseconds(o.collect_window_ms);
    // With no --reader, the service runs one virtual module named "virtual".
    const std::vector<std::string> specs =
        o.readers.empty() ? std::vector<std::string>{"virtual=virtual"} : o.readers;
    // Each spec becomes a ReaderConfig in command-line order. The first bad one throws, so no
    // reader is started while another is rejected.
    for (const std::string& spec : specs) so.readers.push_back(ReaderFrom(spec, o, g, keys));
    if (!o.mqtt.empty()) {
        try {
            serve::MqttOptions m = serve::ParseMqttUrl(o.mqtt);
            m.username = o.mqtt_user;
            // A password file takes precedence over KARVELLO_MQTT_PASSWORD. With neither, the
            // password is left unset.
            if (!o.mqtt_password_file.empty()) {
                m.password = ReadSecret(o.mqtt_password_file, "MQTT password file");
            } else if (const char* env = std::getenv("KARVELLO_MQTT_PASSWORD")) {
                m.password = env;
            }
            m.ca_file = o.mqtt_cafile;
            m.cert_file = o.mqtt_cert;
            m.key_file = o.mqtt_key;
            // A CA file or client certificate switches TLS on; a client key alone does not.
            if (!m.ca_file.empty() || !m.cert_file.empty()) m.tls = true;
            m.client_id = o.mqtt_client_id;
            m.batch = o.mqtt_batch;
            so.mqtt = m;
        } catch (const std::invalid_argument& e) {
            throw Failure(kExitUsage, e.what());
        }
    }

    // Read before `so` is moved into the Service, which would leave it unspecified.
    const bool writes = so.allow_writes;
    std::unique_ptr<serve::Service> service;
    std::unique_ptr<serve::LlrpServer> llrp;
    try {
        service = std::make_unique<serve::Service>(std::move(so));
        // The LLRP server is created after the Service and before the Service starts, so its
        // metrics callback is registered before the service runs.
        if (!o.llrp.empty()) llrp = StartLlrp(o, writes, specs, *service);
        service->Start();
        if (llrp) llrp->Start();
    } catch (const std::invalid_argument& e) {
        throw Failure(kExitUsage, e.what());
    } catch (const std::runtime_error& e) {
        throw Failure(kExitSetup, e.what());
    }
    // The first line of standard output is the address, for scripts and tests.
    std::cout << service->url() << std::endl;
    std::cerr << "karvello: serving " << specs.size() << " reader(s) on " << service->url()
              << " (Ctrl-C stops)" << std::endl;
    // One stderr line for each LLRP endpoint, showing where it listens.
    for (std::size_t i = 0; llrp && i < llrp->size(); ++i)
        std::cerr << "karvello: LLRP reader " << llrp->where(i) << std::endl;
    int sig = 0;
    // The stop signals have been blocked in every thread, so they stay pending until this call
    // takes one, and the main thread waits here until it does.
    sigwait(&stop_signals, &sig);
    std::cerr << "karvello: stopping (" << strsignal(sig) << ")" << std::endl;
    // LLRP stops first, because it was built on the service and sends its requests through it.
    if (llrp) llrp->Stop();
    service->Stop();
}

}  // namespace

// The options live in a ServeOptions shared by the CLI11 bindings and the callback. `ctx` is
// captured by reference, so it must outlive the parse that runs the callback.
void AddServeCommand(CLI::App& app, Context& ctx) {
    auto o = std::make_shared<ServeOptions>();
    CLI::App* s = app.add_subcommand(
        "serve",
        "serve readers over HTTP: a JSON API, an event stream, metrics and a live page at /; "
        "optionally publish their events to MQTT (docs/serve.md)");
    // An option naming a file the service reads as it starts: a token, a certificate, a key.
    auto file_option = [s](const std::string& name, std::string& file, const std::string& help) {
        // CLI::ExistingFile only checks that the file exists at parse time. The contents are read
        // later, in RunServe or by the service.
        return s->add_option(name, file, help)->check(CLI::ExistingFile);
    };
    s->add_option("--reader", o->readers,
                  "NAME=PORT: serve the reader on serial device PORT (or the in-process virtual "
                  "module: PORT virtual) as NAME; append ,secure for the secure channel (key "
                  "from --key-file/--key-env). Repeatable. Default: virtual=virtual")
        ->type_name("NAME=PORT");
    s->add_option("--listen", o->listen,
                  "HOST:PORT to listen on (PORT 0: any free one); an address other than "
                  "loopback needs --token-file")
        ->capture_default_str();
    file_option(
        "--token-file", o->token_file,
        "every request must carry \"Authorization: Bearer <token>\" with the token in FILE");
    s->add_option("--allowed-host", o->allowed_hosts,
                  "a name clients reach the service by (besides loopback names and its own "
                  "addresses); a request naming another Host is refused. Repeatable")
        ->type_name("NAME");
    s->add_flag("--allow-writes", o->allow_writes, "allow tag memory writes through the API");
    file_option("--tls-cert", o->tls_cert, "serve HTTPS with this PEM certificate");
    file_option("--tls-key", o->tls_key, "the PEM private key of --tls-cert");
    s->add_flag("--inventory", o->inventory,
                "start the continuous inventory on every reader at once");
    s->add_option("--layout", o->layout,
                  "the layout of the inventory replies of readers on serial ports (docs/epc.md); "
                  "default: pc epc extra");
    // Bounds are 1 ms to one hour (3,600,000 ms). An absence of 0 is refused, while summary and
    // report accept 0 to mean none.
    s->add_option("--absence", o->absence_ms, "a tag not read for this many ms departs")
        ->check(CLI::Range(1L, 3600000L))
        ->capture_default_str();
    s->add_option("--summary", o->summary_ms,
                  "every this many ms, a summary event for each tag present; 0: none")
        ->check(CLI::Range(0L, 3600000L))
        ->capture_default_str();
    s->add_option("--report-window", o->report_ms,
                  "a report event for each tag's first read in every window of this many ms, so "
                  "that each tag is reported once a window; 0: none")
        ->check(CLI::Range(0L, 3600000L))
        ->capture_default_str();
    s->add_option("--key", o->key,
                  "what tells tags apart: epc, or epc+tid where tags share EPCs (the layout must "
                  "then have a tid field)")
        // Not CLI11's IsMember, which quotes the value: a secure channel's key given here by
        // mistake would land in the message.
        ->check(CLI::Validator(
            [](const std::string& v) -> std::string {
                // In a CLI11 Validator, an empty string means the value is accepted; any other
                // string is the error message.
                if (v == "epc" || v == "epc+tid") return {};
                return "must be epc or epc+tid, what tells tags apart (the value is not shown: "
                       "a secure channel's key goes in --key-file or --key-env)";
            },
            "epc|epc+tid"))
        ->capture_default_str();
    // From 16 to 10,000,000 messages per event-stream client.
    s->add_option("--queue", o->queue,
                  "messages queued per event-stream client before the oldest are dropped")
        ->check(CLI::Range(std::size_t{16}, std::size_t{10000000}))
        ->capture_default_str();
    // Bounded to 0..100 ms.
    s->add_option("--collect-window", o->collect_window_ms,
                  "after taking the frames a reader's line holds, wait this many ms before "
                  "looking again, so that one wake-up takes several frames (a request still "
                  "wakes the reader at once); 0: a wake-up for each frame")
        ->check(CLI::Range(0L, 100L))
        ->capture_default_str();
    const std::string mq = "MQTT";
    s->add_option("--mqtt", o->mqtt,
                  "publish to mqtt://HOST:PORT/PREFIX (mqtts:// for TLS): PREFIX/<reader>/events "
                  "and the retained PREFIX/<reader>/status")
        ->group(mq);
    s->add_option("--mqtt-user", o->mqtt_user, "MQTT user name")->group(mq);
    file_option("--mqtt-password-file", o->mqtt_password_file,
                "MQTT password from FILE (or the environment variable KARVELLO_MQTT_PASSWORD)")
        ->group(mq);
    file_option("--mqtt-cafile", o->mqtt_cafile,
                "CA certificates for the broker's TLS (implies TLS)")
        ->group(mq);
    file_option("--mqtt-cert", o->mqtt_cert, "client certificate for the broker's TLS")->group(mq);
    file_option("--mqtt-key", o->mqtt_key, "client key of --mqtt-cert")->group(mq);
    s->add_option("--mqtt-client-id", o->mqtt_client_id,
                  "client id stem (default karvello-PREFIX; one connection per reader, id-READER)")
        ->group(mq);
    // From 1 to 10,000 events in one MQTT message.
    s->add_option("--mqtt-batch", o->mqtt_batch,
                  "at most this many events of a reader in one MQTT message, one JSON object a "
                  "line (the events of 10 ms go together); 1: one MQTT message for each event")
        ->check(CLI::Range(std::size_t{1}, std::size_t{10000}))
        ->capture_default_str()
        ->group(mq);
    const std::string lg = "LLRP";
    s->add_option("--llrp", o->llrp,
                  "serve the first reader as an LLRP 1.0.1 reader on HOST:PORT (LLRP's port is "
                  "5084), or reader NAME with NAME=HOST:PORT; repeatable, one endpoint per reader, "
                  "one client at a time (docs/llrp.md)")
        ->type_name("[NAME=]HOST:PORT")
        ->group(lg);
    file_option("--llrp-tls-cert", o->llrp_tls_cert,
                "LLRP over TLS with this PEM certificate (LLRP's secure port is 5085); then "
                "--llrp may listen on any address")
        ->group(lg);
    file_option("--llrp-tls-key", o->llrp_tls_key, "the PEM private key of --llrp-tls-cert")
        ->group(lg);
    // Only a flag. The warning it causes is printed by StartLlrp, and only when --llrp is given.
    s->add_flag("--llrp-insecure", o->llrp_insecure,
                "allow --llrp on an address other than loopback: LLRP clients are NOT "
                "authenticated, anyone who reaches the port controls the reader")
        ->group(lg);
    // Runs after the whole command line has been parsed, so ctx.global then holds the global
    // options that RunServe checks.
    s->callback([o, &ctx] { RunServe(*o, ctx.global); });
}

}  // namespace karvello::cli
