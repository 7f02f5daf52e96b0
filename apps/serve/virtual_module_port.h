// A reader port served by a virtual module in this process: its device may change (a simulated
// unplug gives it a new pseudo-terminal) and clients may change its UHF field.
#pragma once

#include <memory>
#include <mutex>

#include "serve/reader.h"

namespace karvello::sim {
class StandardModule;
}

namespace karvello::serve {

class VirtualModulePort : public PortSource {
public:
    // Takes a module set up by the caller (sim::MakeModule) and starts it.
    explicit VirtualModulePort(std::unique_ptr<sim::StandardModule> module);
    ~VirtualModulePort() override;

    std::string Path() override;
    bool is_virtual() const override { return true; }
    bool PlaceTag(const Bytes& epc) override;
    bool RemoveTag(const Bytes& epc) override;
    void HangUp() override;

    sim::StandardModule& module() { return *module_; }

private:
    std::mutex mu_;
    std::unique_ptr<sim::StandardModule> module_;
};

}  // namespace karvello::serve
