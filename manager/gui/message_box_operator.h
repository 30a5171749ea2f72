// The operator interface as message boxes titled with the application title
// "QzManager": a warning icon with OK for a message, a question icon with the
// asked buttons for a question. Escape answers No (or Cancel where offered).
#pragma once

#include <QPointer>
#include <QWidget>

#include "manager/core/operator.h"

namespace zelko {

inline constexpr const char* kApplicationTitle = "QzManager";

class MessageBoxOperator final : public Operator {
 public:
  explicit MessageBoxOperator(QWidget* parent = nullptr) : m_parent(parent) {}
  void setParent(QWidget* parent) { m_parent = parent; }

  void Inform(const std::string& text) override;
  Answer Ask(const std::string& text, Buttons buttons) override;

 private:
  QPointer<QWidget> m_parent;
};

}  // namespace zelko
