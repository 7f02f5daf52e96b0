// `karvello ports`: the serial ports of this machine, as libserialport finds them (a ttyS with a
// UART behind it, USB adapters, ttyACM, ttyAMA), with their /dev/serial/by-id names and, for USB,
// vendor and product.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>

#include "commands.h"

#if defined(KARVELLO_HAVE_LIBSERIALPORT)
#include <libserialport.h>
#endif

namespace karvello::cli {

namespace {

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
    // The map is keyed by the resolved device path, and each key holds every by-id link that leads
    // to that device. With an error_code, a missing /dev/serial/by-id directory sets ec and ends
    // the loop at once, so the result is an empty map rather than an exception.
    std::map<std::string, std::vector<std::string>> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/serial/by-id", ec)) {
        // canonical follows the link to the device node, so a link to ../../ttyUSB0 is filed under
        // /dev/ttyUSB0. A link that cannot be resolved sets ec and is left out. Because each call
        // resets ec, one bad link does not affect the next.
        const auto target = std::filesystem::canonical(entry.path(), ec);
        if (!ec) names[target.string()].push_back(entry.path().string());
    }
    return names;
}

// Turns a null C string from libserialport into an empty std::string, because building a
// std::string from a null pointer is undefined.
std::string Text(const char* s) {
    return s != nullptr ? s : "";
}

// Copies each port that libserialport lists into a PortInfo, then frees the library's list. If the
// listing itself fails, this throws a Failure with kExitSetup and the library's own message.
std::vector<PortInfo> ListPorts() {
    sp_port** list = nullptr;
    if (sp_list_ports(&list) != SP_OK) {
        // The message is copied into a std::string before the library's buffer is freed, so the
        // Failure does not point at released memory.
        char* why = sp_last_error_message();
        const std::string message = Text(why);
        sp_free_error_message(why);
        throw Failure(kExitSetup, "cannot list the serial ports: " + message);
    }
    // The by-id map is built once here and reused for every port, instead of scanning the
    // directory once per port.
    const auto by_id = ById();
    std::vector<PortInfo> ports;
    // The list from sp_list_ports ends with a null entry, which stops this loop.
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
                    // Masking keeps exactly four hex digits each, so vid 0x403 and pid 0x6001 give
                    // "0403:6001": nine characters plus the terminator, which fits id[16]. If this
                    // call fails, usb_id stays empty and the text line leaves out the id.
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
            // Any transport other than USB or Bluetooth is listed as "native".
            default:
                info.kind = "native";
                break;
        }
        std::error_code ec;
        // The port name is resolved the same way ById resolved the link targets, so the two sides
        // compare equal. If it cannot be resolved, the raw name is looked up instead.
        const auto real = std::filesystem::canonical(info.port, ec);
        if (const auto it = by_id.find(ec ? info.port : real.string()); it != by_id.end()) {
            info.by_id = it->second;
        }
        ports.push_back(std::move(info));
    }
    sp_free_port_list(list);
    return ports;
}
#else
// Without libserialport the command fails with kExitSetup, and the hint names shell globs that
// show the usual device nodes.
std::vector<PortInfo> ListPorts() {
    throw Failure(kExitSetup, "this karvello was built without libserialport: it cannot list ports",
                  {"ls /dev/serial/by-id /dev/ttyUSB* /dev/ttyACM* shows the usual ones"});
}
#endif

}  // namespace

// The callback lists the ports, then builds the JSON array and the text form in one pass. Report
// prints whichever form ctx.global.json selects.
void AddPortsCommand(CLI::App& app, Context& ctx) {
    CLI::App* cmd = app.add_subcommand(
        "ports",
        "List the serial ports of this machine: ttyS with a UART behind it, USB adapters "
        "(ttyUSB, ttyACM) with vendor and product, ttyAMA, and their /dev/serial/by-id names");
    cmd->callback([&ctx] {
        const std::vector<PortInfo> ports = ListPorts();
        Report report(ctx.global.json);
        Json list = Json::array();
        std::string text;
        for (const PortInfo& p : ports) {
            Json j = {{"port", p.port}, {"kind", p.kind}, {"description", p.description}};
            // The "usb" object is added for every USB port, even when the library gave no strings,
            // so its keys are always present for that kind.
            if (p.kind == "usb") {
                j["usb"] = {{"id", p.usb_id},
                            {"manufacturer", p.manufacturer},
                            {"product", p.product},
                            {"serial", p.serial}};
            }
            // "by_id" is always written, as an empty array when no link leads to the port.
            j["by_id"] = p.by_id;
            list.push_back(std::move(j));
            // Each port takes one text line of the form "port  kind [vid:pid]  description". Its
            // by-id names follow on lines indented by four spaces.
            text += p.port + "  " + p.kind;
            if (!p.usb_id.empty()) text += " " + p.usb_id;
            if (!p.description.empty()) text += "  " + p.description;
            text += "\n";
            for (const std::string& name : p.by_id) text += "    " + name + "\n";
        }
        // The summary uses the singular only for exactly one port: "1 port", but "0 ports" and "3
        // ports".
        text += std::to_string(ports.size()) + (ports.size() == 1 ? " port" : " ports");
        report.AddBlock("ports", list, text);
        report.Print();
        // The hint goes to stderr, and only in text mode, so it never enters the report itself.
        if (ports.empty() && !ctx.global.json) {
            std::cerr << "karvello: no serial port found; a USB adapter shows up once plugged in "
                         "(dmesg tells its name), and karvello sim runs a virtual module\n";
        }
    });
}

}  // namespace karvello::cli
