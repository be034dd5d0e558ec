#pragma once
// Chats as the service receives them, and their conversion into the runtime's
// chat messages (shared by chat completion and scoring).

#include <map>
#include <string>
#include <vector>

#include "runtime/container.h"

namespace velto::model {

// A chat message: a map from text to text; only "role" and "content" are read.
using Message = std::map<std::string, std::string>;
// A chat: messages in conversation order.
using Chat = std::vector<Message>;

// Converts every message, in order: role exactly "system" or "assistant" keeps
// that role, anything else (or none) is a user message; missing content is
// the empty text. Never fails and never drops a message.
std::vector<runtime::ChatMessage> convertChat(const Chat& chat);

// The user input for a chat: its converted messages, no tools, and the
// additional template context {"enable_thinking": thinking}.
runtime::UserInput makeUserInput(const Chat& chat, bool thinking);

}  // namespace velto::model
