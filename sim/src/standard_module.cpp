/*
 * Installs the UHF, HF and reader models into one virtual module, restores their field state in
 * ClearField, and keeps ownership of the further models that Add installs.
 */
#include "sim/standard_module.h"

#include <utility>

namespace karvello::sim {

StandardModule::StandardModule() {
    for (Model* m :
         {static_cast<Model*>(&uhf_), static_cast<Model*>(&hf_), static_cast<Model*>(&reader_)}) {
        m->Install(module_);
    }
}

void StandardModule::ClearField() {
    uhf_.Clear();
    uhf_.SetReport(false, false);
    hf_.Clear();
    module_.SetPower(VirtualModule::kInitialPower);
    // Port p starts connected when bit p-1 of kInitialAntennas is set.
    for (int port = 1; port <= ReaderModel::kAntennaPorts; ++port)
        reader_.ConnectAntenna(port, (ReaderModel::kInitialAntennas >> (port - 1) & 1U) != 0);
}

Model& StandardModule::Add(std::unique_ptr<Model> model) {
    model->Install(module_);
    added_.push_back(std::move(model));
    return *added_.back();
}

}  // namespace karvello::sim
