// The shape shared by the client error families: an exception with a message and an optional reason that writes
// a debug record when it is created.
#pragma once

#include "interop/interop.hpp"

#include <functional>

namespace orvanta_native {

// "<message>\nReason: <reason>", joined with the interpreter's own string rules.
py::object text_with_reason(py::handle message, py::handle reason);

// Builds `ClientError(error_msg, reason=None)` on Exception in `module`: __init__ stores both fields, then hands
// `write_debug(self, text)` the debug text (the reason is added only while another exception is being handled);
// __str__ shows the message and, when the reason is not null, the reason.
py::object build_client_error(py::handle module, std::function<void(py::object, py::object)> write_debug);

// The constructor step of the family, for subclasses that build their own message first.
void init_client_error(py::handle module, py::object self, py::object error_msg, py::object reason);

}  // namespace orvanta_native
