// CNewServiceDlg, "New Zelko Service": the operator names an instance folder,
// a port (80 to 65000) and a description, may Ping the port, and presses
// Install (the default button: Enter in any field runs it).
//
// Seams for the core:
//  - setPingHandler: runs with the port after the fields passed;
//  - setInstallHandler: runs with path, port and description after the
//    fields passed; its outcome keeps the dialog open, or ends it with
//    Accepted (installed) or Rejected (the install ran and failed);
//  - setBrowsePathRule: turns the folder chosen by Browse... and the port
//    into the path (default: the folder without one trailing "/", then
//    "/zelko" and the port);
//  - setFolderChooser: the folder browser (default CBrowseFolderDlg); tests
//    replace it.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <functional>
#include <optional>

#include "manager/core/operator.h"

namespace zelko {

enum class InstallOutcome { StayOpen, Installed, Failed };

class CNewServiceDlg : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kDefaultPort = 80;
  using PingHandler = std::function<void(int port)>;
  using InstallHandler = std::function<InstallOutcome(const QString& path, int port, const QString& description)>;
  using BrowsePathRule = std::function<QString(const QString& folder, int port)>;
  using FolderChooser = std::function<std::optional<QString>()>;

  CNewServiceDlg(Operator& op, QWidget* parent = nullptr);

  void setPingHandler(PingHandler handler) { m_ping = std::move(handler); }
  void setInstallHandler(InstallHandler handler) { m_install = std::move(handler); }
  void setBrowsePathRule(BrowsePathRule rule) { m_pathRule = std::move(rule); }
  void setFolderChooser(FolderChooser chooser) { m_chooseFolder = std::move(chooser); }
  // The port the dialog proposes (kDefaultPort unless set).
  void setPort(int port) {
    m_port = port;
    showFields();
  }

  static QString defaultBrowsePath(const QString& folder, int port);

  QString path() const { return m_path; }
  int port() const { return m_port; }
  QString description() const { return m_description; }

  QLineEdit* pathField() const { return m_pathEdit; }
  QLineEdit* portField() const { return m_portEdit; }
  QLineEdit* descriptionField() const { return m_descriptionEdit; }
  QPushButton* browseButton() const { return m_browse; }
  QPushButton* pingButton() const { return m_pingButton; }
  QPushButton* installButton() const { return m_installButton; }

 public slots:
  void accept() override;  // Install

 private:
  void createControls();
  bool takeFields();
  void showFields();
  void onBrowse();
  void onPing();

  Operator& m_op;
  QString m_path;
  int m_port = kDefaultPort;
  QString m_description;
  PingHandler m_ping;
  InstallHandler m_install;
  BrowsePathRule m_pathRule = &CNewServiceDlg::defaultBrowsePath;
  FolderChooser m_chooseFolder;
  QLineEdit* m_pathEdit = nullptr;
  QLineEdit* m_portEdit = nullptr;
  QLineEdit* m_descriptionEdit = nullptr;
  QPushButton* m_browse = nullptr;
  QPushButton* m_pingButton = nullptr;
  QPushButton* m_installButton = nullptr;
};

}  // namespace zelko
