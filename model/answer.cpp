/*
 * Turns a chat into prompt tokens with the context's processor, then runs one blocking generation
 * and hands back its text.
 */
#include "model/answer.h"

namespace velto::model {

std::string answerChat(runtime::ModelContext& context, const Chat& chat, std::int64_t maxTokens,
                       bool thinking) {
  runtime::UserInput input = makeUserInput(chat, thinking);
  auto prompt = context.processor->prepare(input);
  runtime::GenerateParameters parameters;
  parameters.maxTokens = maxTokens;
  // Zero temperature takes the likeliest token, so the sampling limits below are left at neutral
  // values.
  parameters.temperature = 0.0f;
  parameters.topP = 1.0f;
  parameters.topK = 0;
  parameters.minP = 0.0f;
  parameters.prefillStepSize = 512;
  // No cancellation: a generation that has started always runs to its end.
  runtime::GenerateResult result =
      runtime::generate(prompt, parameters, context, [](const std::vector<runtime::TokenId>&) { return true; });
  return std::move(result.output);
}

}  // namespace velto::model
