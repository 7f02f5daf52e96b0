// `karvello ports`: the serial ports of this machine, as libserialport finds them (a ttyS with a
// UART behind it, USB adapters, ttyACM, ttyAMA), with their /dev/serial/by-id names and, for USB,
// vendor and product.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>

#include "commands.h"
#include "options.h"
#include "port_claim.h"
#include "signals.h"

#if defined(KARVELLO_HAVE_LIBSERIALPORT)
#include <libserialport.h>
#endif

namespace karvello::cli {

namespace {

// Implements the ports subcommand, which either lists the machine's serial ports or, with --probe,
// asks each port whether a module answers. Listing goes through ListPorts: it takes
// libserialport's enumeration and fills in transport and USB identity, then matches each port by
// canonical path against the /dev/serial/by-id map from ById. Probing runs ProbePort on each path.
// ProbePort claims the port again for each line speed and releases it before trying the next, and
// ProbeText turns each Probe into a line of advice. Both modes fill one Report with a JSON array
// and a text block.
struct PortInfo {
    std::string port;
    std::string kind;  // "native", "usb", "bluetooth"
    std::string description;
    std::string usb_id;  // "0403:6001"
    std::string manufacturer;
    std::string product;
    std::string serial;
    std::vector<std::string> by_id;
};

#if defined(KARVELLO_HAVE_LIBSERIALPORT)
// The stable names of /dev/serial/by-id (symbolic links), by the device they lead to.
std::map<std::string, std::vector<std::string>> ById() {
    // Several by-id links can resolve to the same device, so each canonical target keeps a list of
    // names.
    std::map<std::string, std::vector<std::string>> names;
    std::error_code ec;
    // With the error_code overload, a missing or unreadable directory yields no entries instead of
    // throwing, and the map is simply empty.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/serial/by-id", ec)) {
        const auto target = std::filesystem::canonical(entry.path(), ec);
        // A link whose target cannot be resolved is skipped; the next canonical call resets ec.
        if (!ec) names[target.string()].push_back(entry.path().string());
    }
    return names;
}

// Turns a null C string into an empty one, so that absent fields become empty strings.
std::string Text(const char* s) {
    return s != nullptr ? s : "";
}

std::vector<PortInfo> ListPorts() {
    sp_port** list = nullptr;
    if (sp_list_ports(&list) != SP_OK) {
        char* why = sp_last_error_message();
        // The message is copied before sp_free_error_message releases it.
        const std::string message = Text(why);
        sp_free_error_message(why);
        throw Failure(kExitSetup, "cannot list the serial ports: " + message);
    }
    const auto by_id = ById();
    std::vector<PortInfo> ports;
    // The port list ends with a null entry.
    for (int i = 0; list[i] != nullptr; ++i) {
        sp_port* p = list[i];
        PortInfo info;
        info.port = Text(sp_get_port_name(p));
        info.description = Text(sp_get_port_description(p));
        switch (sp_get_port_transport(p)) {
            case SP_TRANSPORT_USB: {
                info.kind = "usb";
                int vid = 0, pid = 0;
                if (sp_get_port_usb_vid_pid(p, &vid, &pid) == SP_OK) {
                    char id[16];
                    // Each id is masked to 16 bits, so each prints as exactly four hex digits. For
                    // example, vid 0x0403 and pid 0x6001 give "0403:6001", which is 9 characters
                    // plus NUL and fits the 16-byte buffer.
                    std::snprintf(id, sizeof id, "%04x:%04x", vid & 0xFFFF, pid & 0xFFFF);
                    info.usb_id = id;
                }
                info.manufacturer = Text(sp_get_port_usb_manufacturer(p));
                info.product = Text(sp_get_port_usb_product(p));
                info.serial = Text(sp_get_port_usb_serial(p));
                break;
            }
            case SP_TRANSPORT_BLUETOOTH:
                info.kind = "bluetooth";
                break;
            default:
                info.kind = "native";
                break;
        }
        std::error_code ec;
        // The by-id keys are canonical paths, so the port name is resolved the same way before
        // lookup. If resolution fails, the raw name is tried as the key instead.
        const auto real = std::filesystem::canonical(info.port, ec);
        if (const auto it = by_id.find(ec ? info.port : real.string()); it != by_id.end()) {
            info.by_id = it->second;
        }
        ports.push_back(std::move(info));
    }
    // Freed only after every field has been copied into std::string.
    sp_free_port_list(list);
    return ports;
}
#else
// Without libserialport, both listing and probing without explicit ports fail with a hint.
std::vector<PortInfo> ListPorts() {
    throw Failure(kExitSetup, "this karvello was built without libserialport: it cannot list ports",
                  {"ls /dev/serial/by-id /dev/ttyUSB* /dev/ttyACM* shows the usual ones"});
}
#endif

// Where a module answers on a port: the first line speed at which it answers a power request
// (with the address of -a, if given). Each speed waits out the request's time limit when nothing
// answers.
struct Probe {
    std::string port;
    int baud = 0;     // the speed it answered at; 0 when none
    int power = -1;   // its answer
    std::string why;  // when none: what was seen
};

Probe ProbePort(const std::string& path, const GlobalOptions& global) {
    Probe out;
    out.port = path;
    // Without -a, the address stays zeroed and FLAG_ADDRESS stays unset.
    std::array<unsigned char, 2> address{};
    unsigned char flag = 0;
    if (!global.address.empty()) {
        const ByteString a = HexValue(global.address);
        address = {a[0], a[1]};
        flag |= FLAG_ADDRESS;
    }
    // Speeds are tried from fastest to slowest, and the first one that gets an answer is reported.
    for (const int baud : {115200, 57600, 19200, 9600}) {
        link::PortClaim claim;
        link::ClaimRefusal refusal;
        // The port is opened at this speed. A refusal ends this port's probe at once, without
        // trying other speeds.
        if (!link::ClaimPort(path.c_str(), static_cast<unsigned>(SpeedCode(baud)), &claim,
                             &refusal)) {
            // A controlling terminal takes precedence, then EBUSY with its holder; any other error
            // is reported through strerror.
            out.why = refusal.controlling_terminal ? "a login's terminal: not probed"
                      : refusal.error == EBUSY
                          ? "in use, " + link::DescribeHolder(refusal)
                          : std::string("cannot open: ") + std::strerror(refusal.error);
            return out;
        }
        unsigned char power[FRAME_BUFFER_SIZE];
        int length = 0;
        // 0xFF acts as "no status seen". Any other value means the module sent a status, even if
        // the call did not report success.
        unsigned char status = 0xFF;
        const int ok = UhfGetPower(claim.fd, address.data(), power, &length, &status, flag);
        // Read straight after the call, before ReleasePort runs.
        const int reason = KarvelloLastError();
        link::ReleasePort(&claim);
        if (ok == 1 || status != 0xFF) {
            out.baud = baud;
            // Power is taken only when at least one byte came back; otherwise it stays -1.
            if (ok == 1 && length > 0) out.power = power[0];
            return out;
        }
        if (Interrupted()) {
            out.why = "interrupted";
            return out;
        }
        // Bytes that make no frame at one speed suggest another speed; silence suggests wiring,
        // power or address.
        if (out.why.empty() || reason != KARVELLO_E_SILENT) {
            out.why = reason == KARVELLO_E_SILENT ? "silent" : "garbled";
        }
    }
    // Reached only when no speed answered, so baud is still 0.
    return out;
}

// Turns the "silent" and "garbled" codes into advice. Other reasons, such as refusals or
// "interrupted", are printed as they are.
std::string ProbeText(const Probe& p) {
    if (p.baud != 0) {
        return p.port + "  a module answers at " + std::to_string(p.baud) + " bit/s" +
               (p.power >= 0 ? " (power " + std::to_string(p.power) + ")" : "");
    }
    if (p.why == "silent") {
        return p.port +
               "  no answer at 115200, 57600, 19200 or 9600 bit/s: check the module's power, the "
               "wiring (its TX to our RX, common ground) and its address (-a HEX4)";
    }
    if (p.why == "garbled") {
        return p.port +
               "  bytes that make no frame at any speed: another device, noise on the line, or a "
               "module with the secure channel on (-s with its key)";
    }
    return p.port + "  " + p.why;
}

}  // namespace

void AddPortsCommand(CLI::App& app, Context& ctx) {
    CLI::App* cmd = app.add_subcommand(
        "ports",
        "List the serial ports of this machine: ttyS with a UART behind it, USB adapters "
        "(ttyUSB, ttyACM) with vendor and product, ttyAMA, and their /dev/serial/by-id names");
    // The flag and the positional option write through these pointers after parsing. The callback
    // holds copies of the pointers, so the values outlive this function, while ctx is captured by
    // reference and must outlive the app.
    auto probe = std::make_shared<bool>(false);
    auto probe_ports = std::make_shared<std::vector<std::string>>();
    cmd->add_flag("--probe", *probe,
                  "ask on each port whether a module answers, at each line speed (with -a's "
                  "address, if given); a silent port takes a few seconds");
    cmd->add_option("PORT", *probe_ports, "with --probe: these ports instead of those listed")
        ->type_name("PATH");
    cmd->callback([&ctx, probe, probe_ports] {
        if (*probe) {
            // Explicit ports replace the listing; without them, every listed port is probed.
            std::vector<std::string> paths = *probe_ports;
            if (paths.empty()) {
                for (const PortInfo& p : ListPorts()) paths.push_back(p.port);
            }
            const InterruptFlag interrupt;
            Report report(ctx.global.json);
            Json list = Json::array();
            std::string text;
            for (const std::string& path : paths) {
                const Probe p = ProbePort(path, ctx.global);
                Json j = {{"port", p.port}, {"answers", p.baud != 0}};
                if (p.baud != 0) j["baud"] = p.baud;
                if (p.power >= 0) j["power"] = p.power;
                if (!p.why.empty()) j["why"] = p.why;
                list.push_back(std::move(j));
                text += ProbeText(p) + "\n";
                // The current port's result is recorded before stopping, so partial results are
                // still printed.
                if (Interrupted()) break;
            }
            report.AddBlock("probed", list, text + std::to_string(paths.size()) + " probed");
            report.Print();
            // Output is printed first, then the command exits with the code for the signal
            // received.
            if (Interrupted()) throw Failure(ExitForSignal(InterruptSignal()), "");
            return;
        }
        // PORT is accepted only together with --probe.
        if (!probe_ports->empty()) throw Failure(kExitUsage, "ports PORT... needs --probe");
        const std::vector<PortInfo> ports = ListPorts();
        Report report(ctx.global.json);
        Json list = Json::array();
        std::string text;
        for (const PortInfo& p : ports) {
            Json j = {{"port", p.port}, {"kind", p.kind}, {"description", p.description}};
            if (p.kind == "usb") {
                j["usb"] = {{"id", p.usb_id},
                            {"manufacturer", p.manufacturer},
                            {"product", p.product},
                            {"serial", p.serial}};
            }
            // by_id is always present and is an empty array when no link leads to the port.
            j["by_id"] = p.by_id;
            list.push_back(std::move(j));
            text += p.port + "  " + p.kind;
            if (!p.usb_id.empty()) text += " " + p.usb_id;
            if (!p.description.empty()) text += "  " + p.description;
            text += "\n";
            for (const std::string& name : p.by_id) text += "    " + name + "\n";
        }
        // For example, one port gives "1 port" and zero gives "0 ports".
        text += std::to_string(ports.size()) + (ports.size() == 1 ? " port" : " ports");
        report.AddBlock("ports", list, text);
        report.Print();
        // The hint goes to stderr and only in text mode, so JSON output holds nothing but the
        // report.
        if (ports.empty() && !ctx.global.json) {
            std::cerr << "karvello: no serial port found; a USB adapter shows up once plugged in "
                         "(dmesg tells its name), and karvello sim runs a virtual module\n";
        }
    });
}

}  // namespace karvello::cli
