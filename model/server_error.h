/*
 * Carries one of three service failures as an exception. The case is kept beside the text passed
 * to the base class, so callers branch on or compare the case.
 */
#pragma once
// The model service's own error. Its text is the name of its case.

#include <stdexcept>

namespace velto::model {

class ServerError : public std::runtime_error {
 public:
  enum class Case { notLoaded, noAdapter, clientGone };

  explicit ServerError(Case c) : std::runtime_error(name(c)), case_(c) {}
  static ServerError notLoaded() { return ServerError(Case::notLoaded); }
  static ServerError noAdapter() { return ServerError(Case::noAdapter); }
  static ServerError clientGone() { return ServerError(Case::clientGone); }

  Case which() const { return case_; }
  bool operator==(const ServerError& other) const { return case_ == other.case_; }

  // Static because the constructor needs it before case_ is set.
  static const char* name(Case c) {
    return c == Case::notLoaded ? "notLoaded" : c == Case::noAdapter ? "noAdapter" : "clientGone";
  }

 private:
  Case case_;
};

}  // namespace velto::model
