#pragma once
// Yes/no scoring of chats: the procedure that runs inside the model
// container's exclusive section (on the model thread).

#include <filesystem>
#include <optional>
#include <vector>

#include "model/chat.h"
#include "runtime/container.h"

namespace velto::model {

// How the chats' forward passes are arranged; the scores are the same bits
// either way.
enum class ScoringPasses {
  // Shared beginnings once and chats packed into passes wherever the model's
  // kernels compute each row independently of its pass (the CPU kernels); one
  // pass per chat elsewhere. The server's arrangement.
  packed,
  // One forward pass per chat over its whole prompt, on every model (to
  // compare the packed arrangement against).
  perChat,
};

// For each chat, the probability that the model's first reply token is "yes"
// rather than "no", with thinking off. With `adapter`, the adapter directory is
// read and applied for this call only and removed before returning. Nothing of
// the call (prompts, keys and values) outlives it.
std::vector<float> scoreChats(runtime::ModelContext& context,
                              const std::vector<Chat>& chats,
                              const std::optional<std::filesystem::path>& adapter,
                              ScoringPasses passes = ScoringPasses::packed);

}  // namespace velto::model
