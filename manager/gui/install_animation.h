// The install animation: 17 frames at 100 ms a frame, repeating, 260 x 40
// pixels. A sheet travels from the package on the left along an arc into the
// folder on the right. Drawn by the UI thread's timer; it moves as long as
// the UI thread turns.
#pragma once

#include <QTimer>
#include <QWidget>

namespace zelko {

class InstallAnimation : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kFrameCount = 17;
  static constexpr int kFrameMs = 100;

  explicit InstallAnimation(QWidget* parent = nullptr);

  void Play();
  void Stop();
  bool isPlaying() const { return m_timer.isActive(); }
  int frame() const { return m_frame; }
  QSize sizeHint() const override { return {260, 40}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer m_timer;
  int m_frame = 0;
};

}  // namespace zelko
