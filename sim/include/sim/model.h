// A part of the virtual module's behaviour: the field of UHF tags, the HF cards and tags, the
// reader itself, or anything a test or tool adds. Install() registers the model's handlers (and
// a gate, if it has one) on a VirtualModule; a handler registered later for the same code and
// front end replaces an earlier one, so a model installed after the standard ones overrides
// them for the operations it serves.
#pragma once

namespace karvello::sim {

class VirtualModule;

class Model {
public:
    virtual ~Model() = default;
    // The model must outlive the module's service thread.
    virtual void Install(VirtualModule& module) = 0;
};

}  // namespace karvello::sim
