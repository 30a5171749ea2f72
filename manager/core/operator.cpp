// Scripted operator for tests and non-interactive front ends.
#include "manager/core/operator.h"

namespace zelko {

void ScriptedOperator::Inform(const std::string& text) { m_shown.push_back(text); }

Answer ScriptedOperator::Ask(const std::string& text, Buttons buttons) {
  m_shown.push_back(text);
  m_asked.push_back(buttons);
  if (m_answers.empty()) return buttons == Buttons::YesNo ? Answer::No : Answer::Cancel;
  Answer answer = m_answers.front();
  m_answers.pop_front();
  return answer;
}

}  // namespace zelko
