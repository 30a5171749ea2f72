// The install animation; see install_animation.h. Each frame is drawn from
// its number alone, so a frame that the UI thread skips is simply not shown.
#include "manager/gui/install_animation.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace zelko {

InstallAnimation::InstallAnimation(QWidget* parent) : QWidget(parent) {
  setFixedSize(sizeHint());
  setAttribute(Qt::WA_TranslucentBackground);
  m_timer.setInterval(kFrameMs);
  connect(&m_timer, &QTimer::timeout, this, [this] {
    m_frame = (m_frame + 1) % kFrameCount;
    update();
  });
}

void InstallAnimation::Play() {
  m_frame = 0;
  m_timer.start();
  update();
}

void InstallAnimation::Stop() { m_timer.stop(); }

void InstallAnimation::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const int centreX = width() / 2;
  const int left = centreX - 110;
  const int right = centreX + 80;

  // The package: a brown box with a tape band.
  painter.setPen(QColor(0x60, 0x40, 0x10));
  painter.setBrush(QColor(0xc8, 0x96, 0x50));
  painter.drawRect(left, 12, 30, 24);
  painter.setBrush(QColor(0xe8, 0xd0, 0x90));
  painter.drawRect(left + 12, 12, 6, 24);

  // The folder: a yellow folder with its tab.
  painter.setPen(QColor(0x80, 0x60, 0x10));
  painter.setBrush(QColor(0xf0, 0xc8, 0x40));
  QPainterPath folder;
  folder.moveTo(right, 14);
  folder.lineTo(right + 10, 14);
  folder.lineTo(right + 13, 17);
  folder.lineTo(right + 30, 17);
  folder.lineTo(right + 30, 36);
  folder.lineTo(right, 36);
  folder.closeSubpath();
  painter.drawPath(folder);

  // The sheet on its way: frame 0 at the package, the last frame at the folder.
  const double t = static_cast<double>(m_frame) / (kFrameCount - 1);
  const double x = (left + 24) + t * ((right + 6) - (left + 24));
  const double y = 14 - 12 * std::sin(t * M_PI);
  painter.setPen(QColor(0x40, 0x40, 0x40));
  painter.setBrush(Qt::white);
  painter.drawRect(QRectF(x, y, 10, 13));
  painter.drawLine(QPointF(x + 2, y + 4), QPointF(x + 8, y + 4));
  painter.drawLine(QPointF(x + 2, y + 7), QPointF(x + 8, y + 7));
  painter.drawLine(QPointF(x + 2, y + 10), QPointF(x + 6, y + 10));
}

}  // namespace zelko
