/*
 * Renders a template file with the variables of a JSON file and writes the text to standard
 * output. The checks run in order: argument count, both files, JSON syntax, then that the top
 * level is an object. Output starts only after rendering has finished, so a template error leaves
 * standard output empty. A wrong argument count gives status 2, the other failures handled here
 * give 1.
 */
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "jinja/jinja.h"
#include "tools/inspect.h"

namespace velto::inspect {

namespace {

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  // For an empty file this sets the fail bit on ss, not on in, so the file counts as read and
  // yields an empty string.
  ss << in.rdbuf();
  out = ss.str();
  return static_cast<bool>(in) || in.eof();
}

}  // namespace

// velto-inspect render TEMPLATE_FILE CONTEXT_JSON_FILE: prints the rendered text exactly.
int render(const Args& args) {
  if (args.size() != 2) {
    std::cerr << "usage: velto-inspect render TEMPLATE_FILE CONTEXT_JSON_FILE\n";
    return 2;
  }
  std::string source, context;
  if (!readFile(args[0], source)) {
    std::cerr << "[inspect] cannot read template file '" << args[0] << "'\n";
    return 1;
  }
  if (!readFile(args[1], context)) {
    std::cerr << "[inspect] cannot read context file '" << args[1] << "'\n";
    return 1;
  }
  // The ordered variant keeps object keys in the file's order instead of sorting them.
  nlohmann::ordered_json vars;
  try {
    vars = nlohmann::ordered_json::parse(context);
  } catch (const std::exception& e) {
    std::cerr << "[inspect] context file '" << args[1] << "' is not JSON: " << e.what() << "\n";
    return 1;
  }
  if (!vars.is_object()) {
    std::cerr << "[inspect] context file '" << args[1] << "' must hold a JSON object\n";
    return 1;
  }
  try {
    jinja::Template tmpl(source);
    std::string out = tmpl.render(vars);
    std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
    std::cout.flush();
  } catch (const jinja::Error& e) {
    // Other exception types go on to main, which also returns 1.
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace velto::inspect
