// What libtrovik.so does with an MPI call, by the kind calls.table gives it.
#pragma once

#include <cstdint>

namespace trovik {

enum class Kind : uint8_t {
  kInit,        // starts tracing once the real call succeeded; always traced
  kFinalize,    // a wait for the other ranks (watched); always traced; tracing stops after it
  kBlocking,    // watched while it runs
  kProbe,       // watched; the matched message's source and tag are read from its status
  kImmediate,   // makes a request, remembered with what made it
  kPersistent,  // makes a persistent request, remembered likewise
  kStart,       // starts persistent requests
  kWait,        // watched completion of requests, named in a finding by what made them
  kTest,        // completion that does not block
  kForget,      // changes or frees a communicator or window
};

}  // namespace trovik
