// The virtual module with the complete model of the reader: every command family's handlers
// installed on one VirtualModule. This is what the CLI, the tests and karvello-sim run.
#pragma once

#include <array>
#include <cstdint>

#include "sim/hf_field.h"
#include "sim/uhf_field.h"
#include "sim/virtual_module.h"
#include "sim/reader_model.h"
// @@ model includes @@

namespace karvello::sim {

class StandardModule {
public:
    StandardModule();
    // Stops the service thread before the models it calls into are destroyed.
    ~StandardModule() { module_.Stop(); }
    StandardModule(const StandardModule&) = delete;
    StandardModule& operator=(const StandardModule&) = delete;

    VirtualModule& module() { return module_; }
    const std::string& device_path() const { return module_.device_path(); }
    void Start() { module_.Start(); }
    void Stop() { module_.Stop(); }

    UhfField& uhf() { return uhf_; }
    HfField& hf() { return hf_; }
    ReaderModel& reader() { return reader_; }
    // @@ model accessors @@

private:
    VirtualModule module_;
    UhfField uhf_;
    HfField hf_;
    ReaderModel reader_;
    // @@ model members @@
};

}  // namespace karvello::sim
