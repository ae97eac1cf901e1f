#pragma once
// Error results shared by the helper pipe and the supervisor.

#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "merchant/helper_pipe.h"

namespace merchant {

inline tl::unexpected<PipeError> failure(int error_number) { return tl::unexpected(system_pipe_error(error_number)); }

inline tl::unexpected<PipeError> failure(PipeError::Kind kind, std::string text) {
    return tl::unexpected(PipeError{kind, std::move(text)});
}

}  // namespace merchant
