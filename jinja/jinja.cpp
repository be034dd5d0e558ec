/*
 * Turns template source into a parsed body once, then runs that body against a fresh set of
 * variables on each render. The constructor passes the source through lex and parse; render puts
 * the JSON members in a new frame whose parent is the shared frame of global functions, and hands
 * both to a Renderer. Nothing is written back to the template.
 */
#include "jinja/jinja.h"

#include "jinja/ast.h"
#include "jinja/lexer.h"
#include "jinja/render.h"

namespace velto::jinja {

struct Template::Impl {
  Body body;
};

Template::Template(const std::string& source) : impl_(std::make_unique<Impl>()) {
  impl_->body = parse(lex(source));
}

// These members are defaulted here, after Impl is complete, because unique_ptr needs the full type
// to delete it.
Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

namespace {

// The global functions, shared read-only by every render.
const FramePtr& builtins() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const FramePtr frame = [] {
    auto f = std::make_shared<Frame>();
    addGlobals(*f);
    return f;
  }();
  return frame;
}

}  // namespace

std::string Template::render(const nlohmann::ordered_json& variables) const {
  // Null counts as having no variables; arrays and scalars are refused.
  if (!variables.is_object() && !variables.is_null())
    throw Error("[jinja] template variables must be a JSON object, got " + std::string(variables.type_name()));
  auto globals = std::make_shared<Frame>();
  globals->parent = builtins();
  try {
    if (variables.is_object()) {
      globals->vars.reserve(variables.size());
      for (auto it = variables.begin(); it != variables.end(); ++it) globals->set(it.key(), fromJson(it.value()));
    }
  } catch (const std::length_error& e) {
    throw Error(std::string("[jinja] template variables: ") + e.what());
  }
  Renderer renderer(impl_->body, globals);
  return renderer.run();
}

}  // namespace velto::jinja
