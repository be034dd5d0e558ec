#pragma once
// Yes/no scoring of chats: the procedure that runs inside the model
// container's exclusive section (on the model thread).

#include <filesystem>
#include <optional>
#include <vector>

#include "model/chat.h"
#include "runtime/container.h"

namespace velto::model {

// For each chat, the probability that the model's first reply token is "yes"
// rather than "no", with thinking off. With `adapter`, the adapter directory is
// read and applied for this call only and removed before returning.
std::vector<float> scoreChats(runtime::ModelContext& context,
                              const std::vector<Chat>& chats,
                              const std::optional<std::filesystem::path>& adapter);

}  // namespace velto::model
