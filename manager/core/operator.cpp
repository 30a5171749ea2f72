#include "manager/core/operator.h"

namespace zelko {

void ScriptedOperator::Inform(const std::string& text) { m_shown.push_back(text); }

Answer ScriptedOperator::Ask(const std::string& text) {
  m_shown.push_back(text);
  if (m_answers.empty()) return Answer::Cancel;
  Answer answer = m_answers.front();
  m_answers.pop_front();
  return answer;
}

}  // namespace zelko
