/*
 * Builds the tool's help output and command-line error messages on top of CLI11. InstallHelp walks
 * the command tree once, giving every app one shared HelpFormatter and replacing brace names in
 * descriptions, footers and option texts with codes from the protocol command table. When help is
 * printed, the formatter adds the root's global options (on subcommands only) and the examples,
 * then wraps everything to the terminal's width. ReportParseError starts from the deepest
 * subcommand the parse reached and the unparsed words, and suggests the nearest subcommand or
 * option by prefix or by edit distance.
 */
#include "help.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "commands.h"

namespace karvello::cli {

namespace {

namespace {

// Examples per subcommand, as a person would type them. Without --port they run against the
// virtual module; a command that changes a tag or the module names its port (or --virtual). A
// group shows the first example of each of its subcommands.
const std::map<std::string, std::vector<std::string>>& Examples() {
    // Keys are command paths as CommandPath gives them: "" for the root, words joined by blanks
    // for nested subcommands ("sim field place"). A path with no entry gets its examples from its
    // subcommands in ExamplesOf. The map is built once, on the first call.
    static const std::map<std::string, std::vector<std::string>> examples = {
        {"",
         {"karvello -p /dev/ttyUSB0 info", "karvello inventory --loop --duration 10",
          "karvello --json inventory --loop | jq -r .epc",
          "karvello -p /dev/ttyUSB0 --trace field.log read --bank tid --count 4",
          "karvello -p /dev/ttyUSB0 -c \"power get; inventory; read --bank tid --count 4\""}},
        {"ports",
         {"karvello ports", "karvello --json ports", "karvello ports --probe /dev/ttyUSB0"}},
        {"serve",
         {"karvello serve", "karvello serve --reader dock=/dev/ttyUSB0 --listen 127.0.0.1:8080",
          "karvello serve --reader dock=/dev/ttyUSB0 --mqtt mqtt://127.0.0.1:1883/site"}},
        {"shell", {"karvello -p /dev/ttyUSB0 -s --key-file reader.key shell"}},
        {"sim front-end", {"karvello -p /tmp/reader sim front-end 15693"}},
        {"sim field list", {"karvello -p /tmp/reader sim field list"}},
        {"sim field place",
         {"karvello -p /tmp/reader sim field place --uhf E2000000000000000000ABCD"}},
        {"sim field remove", {"karvello -p /tmp/reader sim field remove E2801160600002054F5A1C01"}},
        {"info", {"karvello -p /dev/ttyUSB0 info", "karvello info"}},
        {"power get", {"karvello power get"}},
        {"power set", {"karvello power set 26"}},
        {"frequency get", {"karvello frequency get"}},
        {"frequency set", {"karvello frequency set --record 0100010205100200"}},
        {"register get", {"karvello register get --addr 0x10 --len 4"}},
        {"register set", {"karvello register set --addr 0x10 --value AB"}},
        {"register save", {"karvello -p /dev/ttyUSB0 register save"}},
        {"register reset", {"karvello -p /dev/ttyUSB0 register reset"}},
        {"antenna", {"karvello antenna", "karvello antenna 2"}},
        {"sleep", {"karvello sleep"}},
        {"stop", {"karvello stop"}},
        {"factory-reset", {"karvello -p /dev/ttyUSB0 factory-reset --yes"}},
        {"amplifier", {"karvello amplifier on"}},
        {"inventory",
         {"karvello inventory", "karvello inventory --loop --count 100",
          "karvello --json inventory --loop --duration 5"}},
        {"select add", {"karvello select add --mask 3008 --len 16"}},
        {"select delete", {"karvello select delete --type 0"}},
        {"select list", {"karvello -c \"select add --mask 3008; select list\""}},
        {"read",
         {"karvello read --bank tid --count 4",
          "karvello read --bank user --count 4 --epc E2801160600002054F5A1C01",
          "karvello read --bank user --dump /tmp/user.bin --epc E2801160600002054F5A1C01"}},
        {"write",
         {"karvello -p /dev/ttyUSB0 write --bank user --ptr 2 --data CAFEF00D --epc "
          "E2801160600002054F5A1C01",
          "karvello -p /dev/ttyUSB0 write --bank user --from /tmp/user.bin --epc "
          "E2801160600002054F5A1C01"}},
        {"erase",
         {"karvello -p /dev/ttyUSB0 erase --bank user --count 2 --epc E2801160600002054F5A1C01"}},
        {"lock",
         {"karvello -p /dev/ttyUSB0 lock --bank user --config lock --epc "
          "E2801160600002054F5A1C01"}},
        {"kill",
         {"karvello -p /dev/ttyUSB0 kill --epc 300833B2DDD9014000000001",
          "karvello --virtual kill --epc 300833B2DDD9014000000001"}},
        {"multi-read", {"karvello multi-read --bank tid --count 2"}},
        {"super read", {"karvello super read --ptr 0 --count 4"}},
        {"super write", {"karvello -p /dev/ttyUSB0 super write --ptr 4 --data BEEF"}},
        {"secure-param", {"karvello -p /dev/ttyUSB0 secure-param 0102"}},
        {"user-special", {"karvello user-special --user 0 --indicate 2"}},
        {"hf inventory", {"karvello hf inventory", "karvello hf inventory --loop --count 10"}},
        {"hf amplifier", {"karvello hf amplifier on"}},
        {"14443a inventory", {"karvello 14443a inventory"}},
        {"14443a find", {"karvello 14443a find"}},
        {"14443a read",
         {"karvello 14443a read --block 4 --count 2",
          "karvello 14443a read --block 0 --count 45 --dump /tmp/card.bin"}},
        {"14443a write",
         {"karvello -p /dev/ttyUSB0 14443a write --block 5 --data 01020304",
          "karvello -p /dev/ttyUSB0 14443a write --block 4 --from /tmp/blocks.bin"}},
        {"14443a counter", {"karvello 14443a counter"}},
        {"14443a privacy", {"karvello -p /dev/ttyUSB0 14443a privacy --password FFFFFFFF"}},
        {"14443a login", {"karvello 14443a login --password FFFFFFFF"}},
        {"14443a trans", {"karvello 14443a trans 3004"}},
        {"15693 inventory", {"karvello 15693 inventory"}},
        {"15693 quiet", {"karvello 15693 quiet --uid E004015012345678"}},
        {"15693 read",
         {"karvello 15693 read --block 0 --count 4",
          "karvello 15693 read --block 0 --count 28 --dump /tmp/tag.bin"}},
        {"15693 write",
         {"karvello -p /dev/ttyUSB0 15693 write --block 3 --data AABBCCDD --uid "
          "E004015012345678"}},
        {"15693 lock", {"karvello -p /dev/ttyUSB0 15693 lock --block 3 --uid E004015012345678"}},
        {"security random", {"karvello -p /dev/ttyUSB0 security random --option 8"}},
        {"security cert apply", {"karvello -p /dev/ttyUSB0 security cert apply"}},
        {"security cert download", {"karvello -p /dev/ttyUSB0 security cert download 00112233"}},
        {"security auth request", {"karvello -p /dev/ttyUSB0 security auth request --alg 1"}},
        {"security auth token",
         {"karvello -p /dev/ttyUSB0 security auth token 00112233445566778899AABBCCDDEEFF"}},
        {"security auth finish", {"karvello -p /dev/ttyUSB0 security auth finish --result 0"}},
        {"security identify request",
         {"karvello -p /dev/ttyUSB0 security identify request --option 1"}},
        {"security identify token",
         {"karvello -p /dev/ttyUSB0 security identify token 00112233445566778899AABBCCDDEEFF"}},
        {"security identify finish",
         {"karvello -p /dev/ttyUSB0 security identify finish --result 0"}},
        {"security key download",
         {"karvello -p /dev/ttyUSB0 security key download --type 1 "
          "000102030405060708090A0B0C0D0E0F"}},
        {"security key save", {"karvello -p /dev/ttyUSB0 security key save --type 1"}},
        {"firmware update", {"karvello -p /dev/ttyUSB0 firmware update --yes module-2.1.bin"}},
        {"test single", {"karvello test single 2200", "karvello test single 2200 --loop -n 5"}},
        {"test user", {"karvello test user"}},
        {"test gb", {"karvello test gb --mode 0"}},
        {"test dot", {"karvello test dot --a 0001 --b 0002"}},
        {"test hop", {"karvello test hop"}},
        {"sim",
         {"karvello sim --link /tmp/reader", "karvello sim --field field.json --front-end 15693"}},
        {"decode",
         {"karvello decode capture.txt", "karvello decode --key-file reader.key trace.log"}},
        {"epc encode",
         {"karvello epc encode --gtin 80614141123458 --serial 6789 --company-prefix-length 7 "
          "--filter 3",
          "karvello epc encode --element-string '(00)106141412345678908' "
          "--company-prefix-length 7"}},
        {"epc decode", {"karvello epc decode 3074257BF7194E4000001A85"}},
        {"epc write",
         {"karvello epc write urn:epc:tag:sgtin-96:3.0614141.812345.6789 --epc "
          "E2801160600002054F5A1C01"}},
    };
    return examples;
}

// An exact entry wins, even for a group ("sim" has its own). Otherwise each direct subcommand adds
// at most one line. For example, "security" has no entry, so its "cert" subcommand recurses into
// apply and download and contributes only apply's example. A subtree with no examples anywhere
// adds nothing.
std::vector<std::string> ExamplesOf(const CLI::App* app) {
    const std::string path = CommandPath(app);
    const auto& table = Examples();
    if (const auto it = table.find(path); it != table.end()) return it->second;
    // A group: the first example of each subcommand below it.
    std::vector<std::string> out;
    // The predicate that accepts everything lists every subcommand, not only the parsed ones. The
    // inner loop stops after the first example.
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
        for (const std::string& e : ExamplesOf(sub)) {
            out.push_back(e);
            break;
        }
    }
    return out;
}

// The root's options in one paragraph: what every subcommand takes before or after its name.
std::string GlobalOptionsText(const CLI::App* root) {
    std::string text;
    for (const CLI::Option* opt : root->get_options()) {
        // The help flag is left out, and so are options whose name comes back empty.
        if (opt->get_name() == "--help" || opt->get_name().empty()) continue;
        // Passing true as the second argument lists all of the option's names. A type name such as
        // TEXT is appended only for options that take a value, so flags appear bare.
        std::string name = opt->get_name(false, true);
        if (opt->get_type_size() != 0 && !opt->get_type_name().empty()) {
            name += " " + opt->get_type_name();
        }
        text += (text.empty() ? "  " : ", ") + name;
    }
    return "Global options (before or after the subcommand; karvello --help tells more):\n" + text +
           "\n";
}

// The code of an operation ("{Power}": "0x01"), or the code and mode byte of a command function
// ("{UhfGetPower}": "0x01 00"), from the command table.
std::optional<std::string> CodeText(std::string_view name) {
    // Sixteen bytes is enough for the longest form, "0xFF FF", plus its terminator. Functions are
    // searched before operations, so a name found in both tables gives the code-and-mode form, and
    // the first matching row wins.
    char text[16];
    for (const protocol::Function& f : protocol::kFunctions) {
        if (name != f.name) continue;
        if (f.has_mode_byte()) {
            std::snprintf(text, sizeof text, "0x%02X %02X", f.command.code, f.mode_byte());
        } else {
            std::snprintf(text, sizeof text, "0x%02X", f.command.code);
        }
        return text;
    }
    for (const protocol::Operation& op : protocol::kOperations) {
        if (name != op.id_name) continue;
        std::snprintf(text, sizeof text, "0x%02X", op.code);
        return text;
    }
    return std::nullopt;
}

}  // namespace

// Scans for each '{' and the next '}' after it, copying the text between pairs unchanged. Only
// names that start with an upper-case letter are looked up: "{Power}" becomes "0x01", while "{ms}"
// or "{}" is kept with its braces. An unknown upper-case name throws. Because SetFormatter calls
// this, such a typo fails when help is installed, not later when help is printed.
std::string ExpandCodes(const std::string& text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find('{', pos);
        // With no '{' left, close is set to npos as well, so the loop ends and the rest is
        // appended verbatim. An unmatched '{' ends it the same way.
        const std::size_t close = open == std::string::npos ? open : text.find('}', open);
        if (close == std::string::npos) break;
        const std::string_view name(text.data() + open + 1, close - open - 1);
        const std::optional<std::string> code =
            !name.empty() && std::isupper(static_cast<unsigned char>(name[0])) != 0 ? CodeText(name)
                                                                                    : std::nullopt;
        out.append(text, pos, open - pos);
        if (!code && !name.empty() && std::isupper(static_cast<unsigned char>(name[0])) != 0) {
            throw std::logic_error("help text names no command of the table: {" +
                                   std::string(name) + "}");
        }
        out += code ? *code : text.substr(open, close - open + 1);
        pos = close + 1;
    }
    // Whatever follows the last brace pair, or the whole text when there is none.
    out.append(text, pos, std::string::npos);
    return out;
}

// The width help wraps to: the terminal's on a terminal (at least 40 columns), else
// kHelpWidth, which is also the widest it gets.
std::size_t HelpWidth() {
    // Output that is not a terminal (a pipe or a file), a failed ioctl or a zero column count all
    // give kHelpWidth. A 30-column terminal is widened to 40 and a 200-column one narrowed to 100.
    winsize ws{};
    if (isatty(STDOUT_FILENO) != 1 || ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 ||
        ws.ws_col == 0) {
        return kHelpWidth;
    }
    return std::clamp<std::size_t>(ws.ws_col, 40, kHelpWidth);
}

class HelpFormatter : public CLI::Formatter {
public:
    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode mode) const override {
        std::string text = CLI::Formatter::make_help(app, std::move(name), mode);
        // In any mode other than Normal the text is only wrapped. That way the global options and
        // examples are added once, to the app whose help was asked for.
        if (mode != CLI::AppFormatMode::Normal) return WrapLines(text, HelpWidth());
        // Climbs to the root. Global options are appended only below it, because the root's own
        // help already lists them.
        const CLI::App* root = app;
        while (root->get_parent() != nullptr) root = root->get_parent();
        if (app != root) text += "\n" + GlobalOptionsText(root);
        const std::vector<std::string> examples = ExamplesOf(app);
        if (!examples.empty()) {
            text += "\nExamples:\n";
            for (const std::string& e : examples) text += "  " + e + "\n";
        }
        // Wrapping comes last, so the appended sections are wrapped as well.
        return WrapLines(text, HelpWidth());
    }
};

// One formatter object is shared by the whole tree. The recursion reaches only subcommands that
// already exist, so this must run after all of them are added. Each description, footer and option
// text is rewritten in place, once.
void SetFormatter(CLI::App& app, const std::shared_ptr<HelpFormatter>& formatter) {
    app.formatter(formatter);
    app.description(ExpandCodes(app.get_description()));
    app.footer(ExpandCodes(app.get_footer()));
    for (CLI::Option* opt : app.get_options([](const CLI::Option*) { return true; })) {
        opt->description(ExpandCodes(opt->get_description()));
    }
    for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        SetFormatter(*sub, formatter);
    }
}

// Levenshtein distance computed with a single row. Here diagonal holds the previous row's value at
// j-1 before it is overwritten. Example: "hlep" against "help" is 2 (two substitutions), since a
// swap of neighbours counts as two edits.
std::size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // These are, in order, deletion, insertion, and substitution; substitution costs
            // nothing when the characters match.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The subcommand the parse reached last.
CLI::App* DeepestParsed(CLI::App& app) {
    // Without a filter, get_subcommands returns only the subcommands that were parsed; back() is
    // the last one. If none was parsed, the root is returned.
    CLI::App* at = &app;
    while (!at->get_subcommands().empty()) at = at->get_subcommands().back();
    return at;
}

std::vector<std::string> SubcommandNames(const CLI::App* app) {
    std::vector<std::string> names;
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
        names.push_back(sub->get_name());
    }
    return names;
}

std::string Joined(const std::vector<std::string>& words, const std::string& separator) {
    std::string s;
    for (const std::string& w : words) s += (s.empty() ? "" : separator) + w;
    return s;
}

}  // namespace

void InstallHelp(CLI::App& app) {
    SetFormatter(app, std::make_shared<HelpFormatter>());
}

// A name that starts with a word of two or more characters is returned at once, and it is the
// first such name in order. Otherwise the closest name under three edits wins, and ties keep the
// earlier name. For example, "inv" gives "inventory" by prefix, and "invetory" gives it at
// distance 1. Nothing within two edits gives "".
std::string NearestName(const std::string& word, const std::vector<std::string>& names) {
    std::string best;
    std::size_t best_distance = 3;  // at most two edits away
    for (const std::string& name : names) {
        if (word.size() >= 2 && name.rfind(word, 0) == 0) return name;
        const std::size_t d = EditDistance(word, name);
        if (d < best_distance) {
            best = name;
            best_distance = d;
        }
    }
    return best;
}

// The long names of the options of app and of the program (which every subcommand takes).
std::vector<std::string> OptionNames(const CLI::App* app) {
    std::vector<std::string> names;
    for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) {
        for (const CLI::Option* opt : a->get_options()) {
            for (const std::string& n : opt->get_lnames()) names.push_back("--" + n);
        }
    }
    return names;
}

// Every line goes to standard error, and the last one always names the help to look at. The result
// is 0 only when CLI11 reports exit code 0, as for a help request.
int ReportParseError(CLI::App& app, const CLI::ParseError& error, bool json) {
    CLI::App* at = DeepestParsed(app);
    const std::string path = CommandPath(at);
    const std::string where = path.empty() ? "karvello" : "karvello " + path;
    std::vector<std::string> lines;

    // A word where a subcommand was expected: the first unparsed word that is not an option.
    std::string word;
    bool unknown_option = false;
    // The first unparsed word not starting with '-' is taken as a mistyped subcommand.
    // unknown_option records whether a "--" word came before it, or anywhere if there is no such
    // word.
    for (const std::string& w : app.remaining(true)) {
        unknown_option = unknown_option || w.rfind("--", 0) == 0;
        if (!w.empty() && w[0] != '-') {
            word = w;
            break;
        }
    }
    const std::vector<std::string> names = SubcommandNames(at);
    // A mistyped option among the extras is told about as such (see below).
    if (!names.empty() && at->get_subcommands().empty() &&
        (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr ||
         (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr &&
          (!word.empty() || !unknown_option)))) {
        // With no bare word, the available subcommands are listed instead, e.g. "'power' needs a
        // subcommand: get, set".
        if (word.empty()) {
            lines.push_back(
                (path.empty() ? "give a command" : "'" + path + "' needs a subcommand") + ": " +
                Joined(names, ", "));
        } else {
            const std::string nearest = NearestName(word, names);
            lines.push_back("unknown command '" + word + "'" +
                            (path.empty() ? "" : " after '" + path + "'") +
                            (nearest.empty() ? "" : "; did you mean " + nearest + "?"));
        }
    } else {
        // Otherwise CLI11's own message is used, one line per line of its text.
        std::istringstream message(error.what());
        for (std::string line; std::getline(message, line);) lines.push_back(line);
        // An option mistyped: the nearest one this command takes.
        if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
            // Only the first long option of at least three characters is matched. It is compared
            // against this command's options and its ancestors' options, and the hint is appended
            // to the last message line.
            for (const std::string& w : app.remaining(true)) {
                if (w.size() < 3 || w.rfind("--", 0) != 0) continue;
                const std::string nearest = NearestName(w, OptionNames(at));
                if (!nearest.empty()) lines.back() += "; did you mean " + nearest + "?";
                break;
            }
        }
    }
    lines.push_back("see '" + where + " --help'");
    for (const std::string& line : lines) std::cerr << "karvello: " << line << '\n';
    // JSON is written only for real errors, not for exit-code-0 requests such as help. Its message
    // is the first line, and hints holds the rest, including the "see ... --help" line.
    if (json && error.get_exit_code() != 0) {
        Json e = {{"reason", "usage"}, {"message", lines.front()}};
        e["hints"] = std::vector<std::string>(lines.begin() + 1, lines.end());
        std::cout << Json{{"error", e}}.dump() << std::endl;
    }
    return error.get_exit_code() == 0 ? 0 : kExitUsage;
}

// Each input line is handled on its own, and each output line ends with '\n'. Lines no wider than
// width pass through unchanged.
std::string WrapLines(const std::string& text, std::size_t width) {
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() <= width) {
            out += line + "\n";
            continue;
        }
        // Continuation lines start under the description (after a run of two or more blanks
        // following the first word), else under the first word.
        const std::size_t first = line.find_first_not_of(' ');
        // Example at width 100: in "  -p,--port TEXT     Serial port ...", the double blank at
        // column 15 and the description at column 20 both lie before column 50. So continuation
        // lines start at column 20. Otherwise they start under the first word.
        std::size_t indent = first;
        const std::size_t gap = line.find("  ", first);
        if (gap != std::string::npos && gap < width / 2) {
            const std::size_t desc = line.find_first_not_of(' ', gap);
            if (desc != std::string::npos && desc < width / 2) indent = desc;
        }
        // The prefix up to the indent is kept exactly, so the first line keeps its own columns.
        // After that, words are split on blanks and each run of blanks collapses to one.
        std::string current = line.substr(0, indent);
        std::size_t at = indent;
        bool first_word = true;
        while (at < line.size()) {
            const std::size_t end = std::min(line.find(' ', at), line.size());
            const std::string w = line.substr(at, end - at);
            at = line.find_first_not_of(' ', end);
            if (at == std::string::npos) at = line.size();
            if (w.empty()) continue;
            // The first word is never moved to a new line. Any word wider than the room left goes
            // on a line of its own, unbroken, even if that line exceeds width.
            if (!first_word && current.size() + 1 + w.size() > width) {
                out += current + "\n";
                current = std::string(indent, ' ') + w;
            } else {
                current += (first_word ? "" : " ") + w;
            }
            first_word = false;
        }
        out += current + "\n";
    }
    return out;
}

}  // namespace karvello::cli
