#pragma once
// The chat template(s) of a tokenizer: one text or a list of named
// templates, each parsed once at load; a parse error is kept and raised when
// the template is used.

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "tokenizer/tokenizer.h"

namespace velto::tokenizer {

class ChatTemplates {
 public:
  // `source` is the configuration's "chat_template": a text, a list of
  // {"name", "template"} entries, or anything else (no template).
  explicit ChatTemplates(const Json& source);
  ~ChatTemplates();

  // Whether some template exists.
  bool any() const { return !entries_.empty(); }

  // Chooses the template, builds its variables and renders it.
  std::string render(const Json& messages, const Json& tools, const Json& additionalContext,
                     const Json& tokenizerConfig) const;

 private:
  struct Entry;
  const Entry* choose(bool toolsGiven) const;

  bool named_ = false;  // a list of named templates rather than one text
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace velto::tokenizer
