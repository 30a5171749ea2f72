// The operator of qzctl: messages are printed as they stand, one per line;
// questions are answered by --yes or --no, or asked on the terminal. With
// neither, a question ends qzctl with exit code 2.
//
// --yes goes ahead: Yes to every Yes/No question, and No to the three-button
// "Retry?" of a stop that is not taken, so that the forced stop follows.
// --no backs off: No, and Cancel to a three-button question.
#pragma once

#include <cstdio>
#include <string>

#include "manager/core/operator.h"

namespace zelko::cli {

enum class AnswerMode { Yes, No, Terminal, None };

inline constexpr int kExitUnanswered = 2;

class CliOperator final : public Operator {
 public:
  CliOperator(AnswerMode mode, std::FILE* in, std::FILE* out, std::FILE* err)
      : m_mode(mode), m_in(in), m_out(out), m_err(err) {}
  void Inform(const std::string& text) override;
  Answer Ask(const std::string& text, Buttons buttons) override;

  // Messages and questions printed so far, and lines qzctl printed itself
  // that count as telling the user (Count): a failure that told nothing gets
  // a line of its own.
  size_t Told() const { return m_told; }
  void Count() { ++m_told; }

 private:
  Answer AskTerminal(const std::string& text, Buttons buttons);

  AnswerMode m_mode;
  std::FILE* m_in;
  std::FILE* m_out;
  std::FILE* m_err;
  size_t m_told = 0;
};

}  // namespace zelko::cli
