/*
 * Installs the UHF, HF and reader models' handlers on the one shared module_.
 */
#include "sim/standard_module.h"

namespace karvello::sim {

StandardModule::StandardModule() {
    uhf_.Install(module_);
    hf_.Install(module_);
    reader_.Install(module_);
    // @@ model installs @@
}

}  // namespace karvello::sim
