#pragma once
// Errors of model loading that callers may want to tell apart.

#include <stdexcept>
#include <string>

namespace velto::runtime {

// A configuration file that exists in name but cannot be read.
class ConfigurationFileError : public std::runtime_error {
 public:
  ConfigurationFileError(std::string file, std::string configuration,
                         std::string underlying)
      : std::runtime_error("[runtime] cannot read " + file + " of " +
                           configuration + ": " + underlying),
        file(std::move(file)), configuration(std::move(configuration)),
        underlying(std::move(underlying)) {}
  std::string file;           // "config.json"
  std::string configuration;  // "<parent>/<directory>"
  std::string underlying;     // what the file system said
};

// A configuration file that was read but does not decode into what the
// runtime needs (malformed JSON5, a missing or mistyped field).
class ConfigurationDecodingError : public std::runtime_error {
 public:
  ConfigurationDecodingError(std::string file, std::string configuration,
                             std::string underlying)
      : std::runtime_error("[runtime] cannot decode " + file + " of " +
                           configuration + ": " + underlying),
        file(std::move(file)), configuration(std::move(configuration)),
        underlying(std::move(underlying)) {}
  std::string file;
  std::string configuration;
  std::string underlying;
};

}  // namespace velto::runtime
