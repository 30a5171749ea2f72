// The operator interface: every message the manager shows and every question
// it asks goes through here. The GUI answers with message boxes titled
// "QzManager"; tests answer from a script and read back what was shown.
#pragma once

#include <deque>
#include <string>
#include <vector>

namespace zelko {

enum class Answer { Yes, No, Cancel };
enum class Buttons { YesNo, YesNoCancel };

class Operator {
 public:
  virtual ~Operator() = default;
  // A message with an OK button.
  virtual void Inform(const std::string& text) = 0;
  // A question with the given buttons.
  virtual Answer Ask(const std::string& text, Buttons buttons) = 0;
};

// Answers questions from a queue and records every text shown, in order.
// Once the queue runs dry it answers No to Yes/No questions and Cancel to
// the others.
class ScriptedOperator final : public Operator {
 public:
  void Inform(const std::string& text) override;
  Answer Ask(const std::string& text, Buttons buttons) override;

  void QueueAnswer(Answer answer) { m_answers.push_back(answer); }
  const std::vector<std::string>& Shown() const { return m_shown; }
  // The button set of every question asked, in order.
  const std::vector<Buttons>& Asked() const { return m_asked; }
  void Clear() {
    m_shown.clear();
    m_asked.clear();
  }

 private:
  std::deque<Answer> m_answers;
  std::vector<std::string> m_shown;
  std::vector<Buttons> m_asked;
};

}  // namespace zelko
