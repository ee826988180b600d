// Functions exported with unmangled names through which code loaded in the
// same host process (a test harness, a diagnostics tool) drives a
// controller's editor protocol without a web view: install its own sink for
// the controller's JSON texts, deliver page messages, tick the cadence.
//
// The controller is passed as the FUnknown the host created (any interface
// of it). Each function asks it for IEditController, releases that reference
// at once, and then works only on this product's edit controller: any other
// object, a null one or a failed query answers 0 and nothing happens.
//
// Call them on the thread where the controller's other calls run (the
// host's main thread): they run controller code that takes no locks. They
// never throw and never print.
#pragma once

#include <cstddef>

#include "cadence_clock.h"

namespace Steinberg {
class FUnknown;
}

extern "C" {

// Receives one JSON text for the page: `length` bytes at `data`, not
// NUL-terminated and valid only during the call.
typedef void (*NorveBridgeSinkCallback)(void* context, const char* data, size_t length);

// The interface version: 2.
int norveDiagnosticBridgeAbiVersion(void);

// Installs a sink that calls callback(context, text, length) for every text
// the controller sends to its page, in place of any sink it had; a null
// callback removes the sink. 1 when done.
int norveInstallDiagnosticBridgeSink(Steinberg::FUnknown* controller, NorveBridgeSinkCallback callback,
                                     void* context);

// Hands `length` bytes at `data` to the controller as one message from its
// page. 0 for null data.
int norveDeliverDiagnosticBridgeMessage(Steinberg::FUnknown* controller, const char* data, size_t length);

// One cadence tick: the transport poll and the feed drain to the processor.
int norveTickDiagnosticCadence(Steinberg::FUnknown* controller);

}  // extern "C"
