/*
 * Converts hand-written chats and compares the results by position, then checks what the built
 * user input holds when there are no messages.
 */
#include <gtest/gtest.h>

#include "model/chat.h"

namespace {

using velto::model::Chat;
using velto::model::convertChat;
using Role = velto::runtime::ChatMessage::Role;

TEST(ChatConversion, RolesAreExactAndEverythingElseIsUser) {
  Chat chat = {
      {{"role", "system"}, {"content", "s"}},
      {{"role", "assistant"}, {"content", "a"}},
      {{"role", "user"}, {"content", "u"}},
      {{"role", "tool"}, {"content", "t"}},
      {{"role", "System"}, {"content", "S"}},
      {{"role", ""}, {"content", "e"}},
      {{"content", "none"}},
      {{"role", "system"}},
  };
  auto messages = convertChat(chat);
  // Fatal on a mismatch, because the loop below indexes messages by the chat's size.
  ASSERT_EQ(messages.size(), chat.size());
  // Matching is case-sensitive: entry 4, "System", becomes user, as do the unknown "tool", the
  // empty role and the missing one.
  const Role roles[] = {Role::system, Role::assistant, Role::user, Role::user,
                        Role::user,   Role::user,      Role::user, Role::system};
  // A message without content, the last entry, converts to empty text and is not dropped.
  const char* texts[] = {"s", "a", "u", "t", "S", "e", "none", ""};
  for (size_t i = 0; i < chat.size(); ++i) {
    EXPECT_EQ(messages[i].role, roles[i]) << i;
    EXPECT_EQ(messages[i].content, texts[i]) << i;
  }
}

TEST(ChatConversion, ThinkingIsAlwaysDefined) {
  auto off = velto::model::makeUserInput({}, false);
  EXPECT_TRUE(off.messages.empty());
  // False is stored as an entry, not left out.
  ASSERT_TRUE(off.additionalContext.contains("enable_thinking"));
  EXPECT_EQ(off.additionalContext["enable_thinking"], false);
  EXPECT_EQ(velto::model::makeUserInput({}, true).additionalContext["enable_thinking"], true);
  EXPECT_TRUE(off.tools.is_null());
}

}  // namespace
