// Reads tokenizer.json with a streaming parser: the model's vocabulary and
// merges (most of the file) go straight into flat lists, everything else
// becomes a JSON tree.

#include <stdexcept>

#include "tokenizer/components.h"

namespace velto::tokenizer {

namespace {

const std::string kComponent = "model BPE";

// Event handler for nlohmann's sax_parse. In mode none, values are attached to the innermost open
// container on stack_; in the other modes, they belong to the vocabulary or merges and go to
// tables_. For {"model": {"vocab": {"a": 0}}} the mode goes none, vocabNext, vocab, and back to
// none at the inner closing brace, leaving the pair ("a", 0) in tables_.vocab.
class Reader {
 public:
  using json = nlohmann::json;

  explicit Reader(ModelTables& tables) : tables_(tables) {}
  json root;

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(json::number_integer_t v) { return value(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value(v); }
  bool number_float(json::number_float_t v, const std::string&) { return value(v); }
  bool string(std::string& v) { return value(std::move(v)); }
  bool binary(json::binary_t& v) { return value(std::move(v)); }

  bool start_object(std::size_t) {
    if (mode_ == Mode::merges || mode_ == Mode::vocab) return bad("an object");
    // The vocabulary object is neither added to the tree nor pushed on stack_, which is why
    // end_object must leave the stack alone when it closes.
    if (mode_ == Mode::vocabNext) {
      mode_ = Mode::vocab;
      tables_.haveVocab = true;
      return true;
    }
    if (mode_ == Mode::mergesNext) mode_ = Mode::none;  // not a list: kept in the tree
    json* made = add(json::object());
    // Just an object under the root's own "model" key counts; a deeper member of that name does
    // not match, as the stack is then longer.
    if (stack_.size() == 1 && stack_.back() == &root && key_ == "model") model_ = made;
    stack_.push_back(made);
    return true;
  }
  bool end_object() {
    if (mode_ == Mode::vocab) {
      mode_ = Mode::none;
      return true;
    }
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    // Inside the merge list, a nested list is one merge written as ["a", "b"]; its texts collect
    // in pair_ until it closes.
    if (mode_ == Mode::merges) {
      mode_ = Mode::mergePair;
      pair_.clear();
      return true;
    }
    if (mode_ == Mode::mergePair || mode_ == Mode::vocab) return bad("a list");
    if (mode_ == Mode::mergesNext) {
      mode_ = Mode::merges;
      tables_.haveMerges = true;
      return true;
    }
    if (mode_ == Mode::vocabNext) mode_ = Mode::none;  // not an object: kept in the tree
    stack_.push_back(add(json::array()));
    return true;
  }
  bool end_array() {
    if (mode_ == Mode::mergePair) {
      // The length is checked at the closing bracket, so the message can give the full count, such
      // as 3 for ["a", "b", "c"].
      if (pair_.size() != 2) return bad("a list of " + std::to_string(pair_.size()) + " texts");
      tables_.merges.emplace_back(std::move(pair_[0]), std::move(pair_[1]));
      // Back to the list level, so the next merge may again take either form.
      mode_ = Mode::merges;
      return true;
    }
    if (mode_ == Mode::merges) {
      mode_ = Mode::none;
      return true;
    }
    stack_.pop_back();
    return true;
  }
  bool key(std::string& k) {
    // In the vocabulary a key is a token text. Returning early keeps a token spelled "vocab" or
    // "merges" from switching the mode.
    if (mode_ == Mode::vocab) {
      key_ = std::move(k);
      return true;
    }
    key_ = std::move(k);
    if (!stack_.empty() && stack_.back() == model_ && model_) {
      // Leave empty placeholders in the tree; the lists hold the content.
      if (key_ == "vocab") mode_ = Mode::vocabNext;
      if (key_ == "merges") mode_ = Mode::mergesNext;
    }
    return true;
  }
  // Throwing here means a syntax error leaves sax_parse as an exception, so its result needs no
  // test.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    throw e;
  }

 private:
  // The two Next modes last for one event: the key has been seen, and the value's type decides
  // between the flat list and the tree.
  enum class Mode { none, vocabNext, vocab, mergesNext, merges, mergePair };

  template <typename T>
  bool value(T&& v) {
    switch (mode_) {
      case Mode::vocab:
        // Booleans are excluded by name because std::is_integral also holds for bool.
        if constexpr (std::is_integral_v<std::decay_t<T>> && !std::is_same_v<std::decay_t<T>, bool>) {
          // One unsigned comparison covers both ends: -1 converts to 2^64 - 1, which exceeds
          // INT64_MAX, just as an oversized unsigned id does.
          if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(INT64_MAX))
            return bad("an id out of range for '" + key_ + "'");
          // Entries are appended in file order, and a repeated token is not detected here. Moving
          // key_ is fine, since the next key event assigns it anew.
          tables_.vocab.emplace_back(std::move(key_), static_cast<std::int64_t>(v));
          return true;
        } else {
          return bad("a non-integer id for token '" + key_ + "'");
        }
      case Mode::merges:
        if constexpr (std::is_same_v<std::decay_t<T>, std::string>) {
          tables_.merges.push_back(splitMerge(v, kComponent));
          return true;
        } else {
          return bad("a merge that is neither \"a b\" nor [a, b]");
        }
      case Mode::mergePair:
        if constexpr (std::is_same_v<std::decay_t<T>, std::string>) {
          pair_.push_back(std::move(v));
          return true;
        } else {
          return bad("a merge pair holding a non-text");
        }
      case Mode::vocabNext:
      case Mode::mergesNext:
        // Not an object / list: keep it in the tree, where the model rejects it.
        mode_ = Mode::none;
        break;
      case Mode::none:
        break;
    }
    add(json(std::forward<T>(v)));
    return true;
  }

  // Returns the address of the stored value, which the start events push on stack_. Such addresses
  // stay valid: object members live in map nodes that do not move, and an array cannot grow while
  // one of its elements is still open.
  json* add(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // A repeated key overwrites the earlier value, so the last one wins.
    json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }

  // Does not return; the bool result lets callers write it as a return statement.
  bool bad(const std::string& what) {
    throw std::invalid_argument("[" + kComponent + "] unexpected " + what +
                                (mode_ == Mode::vocab ? " in \"vocab\"" : " in \"merges\""));
  }

  ModelTables& tables_;
  std::vector<json*> stack_;
  json* model_ = nullptr;
  std::string key_;
  std::vector<std::string> pair_;
  Mode mode_ = Mode::none;
};

}  // namespace

nlohmann::json readTokenizerJson(const std::string& text, ModelTables& tables) {
  Reader reader(tables);
  // The result can be ignored because the handlers report failure by throwing and otherwise return
  // true.
  nlohmann::json::sax_parse(text, &reader);
  return std::move(reader.root);
}

}  // namespace velto::tokenizer
