// The operator interface: every message the manager shows and every question
// it asks goes through here. The GUI answers with message boxes titled
// "QzManager"; tests answer from a script and read back what was shown.
#pragma once

#include <deque>
#include <string>
#include <vector>

namespace zelko {

enum class Answer { Yes, No, Cancel };

class Operator {
public:
  virtual ~Operator() = default;
  // A message with an OK button.
  virtual void Inform(const std::string& text) = 0;
  // A question with Yes, No and Cancel.
  virtual Answer Ask(const std::string& text) = 0;
};

// Answers questions from a queue (Cancel once it runs dry) and records every
// text shown, in order.
class ScriptedOperator final : public Operator {
public:
  void Inform(const std::string& text) override;
  Answer Ask(const std::string& text) override;

  void QueueAnswer(Answer answer) { m_answers.push_back(answer); }
  const std::vector<std::string>& Shown() const { return m_shown; }
  void Clear() { m_shown.clear(); }

private:
  std::deque<Answer> m_answers;
  std::vector<std::string> m_shown;
};

}  // namespace zelko
