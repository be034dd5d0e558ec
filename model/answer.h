#pragma once
// Chat completion: the procedure that runs inside the model container's
// exclusive section (on the model thread).

#include <cstdint>
#include <string>

#include "model/chat.h"
#include "runtime/container.h"

namespace velto::model {

// Renders the chat template over `chat` (thinking mode as given), generates
// greedily up to `maxTokens` tokens and returns the decoded text unchanged.
std::string answerChat(runtime::ModelContext& context, const Chat& chat, std::int64_t maxTokens,
                       bool thinking);

}  // namespace velto::model
