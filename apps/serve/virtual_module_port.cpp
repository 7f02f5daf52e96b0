#include "serve/virtual_module_port.h"

#include <signal.h>

#include "sim/standard_module.h"

namespace karvello::serve {

namespace {

// Threads started meanwhile inherit the mask: the module's thread never takes a stop signal.
class StopSignalsBlocked {
public:
    StopSignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

}  // namespace

VirtualModulePort::VirtualModulePort(std::unique_ptr<sim::StandardModule> module)
    : module_(std::move(module)) {
    const StopSignalsBlocked blocked;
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
    const StopSignalsBlocked blocked;
    module_->module().HangUp();
}

}  // namespace karvello::serve
