// One published recorder event as it travels on the event broadcast: the item the recorder's
// worker sends and the IPC server writes as an `event` message.
#pragma once

#include "tolvar_transport/events.h"
#include "tolvar_transport/identity.h"

namespace tolvar_transport {

struct EventEnvelope {
  RecorderEpoch epoch;         // the process's epoch
  RecordingRevision revision;  // this event's number, 1 for the first the process publishes
  RecorderEvent event;
};

}  // namespace tolvar_transport
