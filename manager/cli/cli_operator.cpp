// qzctl's operator; see cli_operator.h.
#include "manager/cli/cli_operator.h"

#include <cstdlib>

namespace zelko::cli {

// Each message counts toward Told, so a failing command that has already printed something gets no
// extra line of its own; the flush keeps this output in order with the lines on the error stream.
void CliOperator::Inform(const std::string& text) {
  ++m_told;
  std::fprintf(m_out, "%s\n", text.c_str());
  std::fflush(m_out);
}

Answer CliOperator::Ask(const std::string& text, Buttons buttons) {
  ++m_told;
  switch (m_mode) {
    case AnswerMode::Yes:
      std::fprintf(m_out, "%s\n(yes)\n", text.c_str());
      return buttons == Buttons::YesNo ? Answer::Yes : Answer::No;
    case AnswerMode::No:
      std::fprintf(m_out, "%s\n(no)\n", text.c_str());
      return buttons == Buttons::YesNo ? Answer::No : Answer::Cancel;
    case AnswerMode::Terminal:
      return AskTerminal(text, buttons);
    case AnswerMode::None:
      break;
  }
  // Only AnswerMode::None reaches here: the question is still printed, then qzctl exits with
  // kExitUnanswered instead of returning an answer.
  std::fprintf(m_out, "%s\n", text.c_str());
  std::fflush(m_out);
  std::fprintf(m_err, "qzctl: this question needs an answer: give --yes or --no, or run qzctl on a terminal\n");
  std::fflush(m_err);
  std::exit(kExitUnanswered);
}

Answer CliOperator::AskTerminal(const std::string& text, Buttons buttons) {
  const bool three = buttons == Buttons::YesNoCancel;
  for (;;) {
    std::fprintf(m_out, "%s\n%s ", text.c_str(), three ? "[y]es/[n]o/[c]ancel?" : "[y]es/[n]o?");
    std::fflush(m_out);
    char line[64];
    // End of input or a read error answers No, or Cancel when three buttons are offered; only the
    // line's first character counts, and any other reply, or 'c' with two buttons, asks again.
    if (std::fgets(line, sizeof line, m_in) == nullptr) return three ? Answer::Cancel : Answer::No;
    switch (line[0]) {
      case 'y':
      case 'Y':
        return Answer::Yes;
      case 'n':
      case 'N':
        return Answer::No;
      case 'c':
      case 'C':
        if (three) return Answer::Cancel;
        break;
      default:
        break;
    }
  }
}

}  // namespace zelko::cli
