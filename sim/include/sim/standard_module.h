// The virtual module with the complete model of the reader: the UHF field, the HF field and the
// reader model installed on one VirtualModule. This is what the CLI, the tests and karvello-sim
// run. Further models plug in with Add(): installed after the standard ones, they take over the
// operations they serve.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/hf_field.h"
#include "sim/model.h"
#include "sim/reader_model.h"
#include "sim/uhf_field.h"
#include "sim/virtual_module.h"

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

    // Takes every tag and card out of the field and puts back what a field file may set (the
    // inventory report, the output power, the connected antennas) as a new module has it, so
    // that another field can be placed on the same module without opening a new line. Keys,
    // registers, the front end and a running loop stay as they are.
    void ClearField();

    // Installs another model and keeps it for the module's lifetime.
    Model& Add(std::unique_ptr<Model> model);

private:
    VirtualModule module_;
    UhfField uhf_;
    HfField hf_;
    ReaderModel reader_;
    std::vector<std::unique_ptr<Model>> added_;
};

}  // namespace karvello::sim
