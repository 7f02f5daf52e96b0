/*
 * Wraps a simulated module as a reader port. The constructor starts the module and the destructor
 * stops it, so the module runs exactly as long as the port exists. Path and HangUp run under the
 * port's mutex, and tag placement and removal go to the module's UHF field.
 */
#include "serve/virtual_module_port.h"

#include "sim/standard_module.h"

namespace karvello::serve {

VirtualModulePort::VirtualModulePort(std::unique_ptr<sim::StandardModule> module)
    : module_(std::move(module)) {
    module_->Start();
}

VirtualModulePort::~VirtualModulePort() {
    module_->Stop();
}

std::string VirtualModulePort::Path() {
    std::lock_guard lk(mu_);
    return module_->device_path();
}

bool VirtualModulePort::PlaceTag(const Bytes& epc) {
    module_->uhf().Place(sim::Tag::Make(sim::ByteString(epc.begin(), epc.end())));
    return true;
}

bool VirtualModulePort::RemoveTag(const Bytes& epc) {
    return module_->uhf().Remove(sim::ByteString(epc.begin(), epc.end()));
}

void VirtualModulePort::HangUp() {
    std::lock_guard lk(mu_);
    module_->module().HangUp();
}

}  // namespace karvello::serve
