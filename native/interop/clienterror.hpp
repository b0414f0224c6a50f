// The shape shared by the client error families: an exception with a message and an optional reason that writes
// a debug record when it is created.
#pragma once

#include "interop/interop.hpp"

namespace orvanta_native {

// "<message>\nReason: <reason>", joined with the interpreter's own string rules.
py::object text_with_reason(py::handle message, py::handle reason);

// Writes the debug text of a new client error of `module`'s family.
using DebugWriter = void (*)(py::handle module, py::object self, py::object text);

// Builds `ClientError(error_msg, reason=None)` on Exception in `module`: __init__ stores both fields, then hands
// `write_debug(module, self, text)` the debug text (the reason is added only while another exception is being
// handled); __str__ shows the message and, when the reason is not null, the reason.
py::object build_client_error(py::handle module, DebugWriter write_debug);

// The constructor step of the family, for subclasses that build their own message first, and the __init__ of those
// that take the message as it is (bound with module_function).
void init_client_error(py::handle module, py::object self, py::object error_msg, py::object reason);

}  // namespace orvanta_native
