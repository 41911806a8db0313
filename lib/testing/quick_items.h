#pragma once
// Screens in a test window: items found by object name, a left click at an item's centre, and
// pictures kept for a look.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

#include <string>

namespace vantorel::app::testing {

// The first item named name in root's tree (root itself included), or none.
inline QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* found = findItem(child, name)) return found;
  return nullptr;
}

// The named item's "text", or "<no name>" when there is none.
inline std::string textOf(QQuickItem* root, const QString& name) {
  QQuickItem* item = findItem(root, name);
  return item ? item->property("text").toString().toStdString() : "<no " + name.toStdString() + ">";
}

inline void click(QQuickWindow& window, QQuickItem* item) {
  ASSERT_TRUE(item);
  const QPointF p = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QMouseEvent press(QEvent::MouseButtonPress, p, p, window.mapToGlobal(p), Qt::LeftButton, Qt::LeftButton, {});
  QCoreApplication::sendEvent(&window, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, p, p, window.mapToGlobal(p), Qt::LeftButton, Qt::NoButton, {});
  QCoreApplication::sendEvent(&window, &release);
}

// The window's picture as <name>.png in the folder the environment variable dirVariable names;
// nothing when it is not set.
inline void keepShot(QQuickWindow& window, const char* dirVariable, const char* name) {
  const QString dir = qEnvironmentVariable(dirVariable);
  if (dir.isEmpty()) return;
  window.grabWindow().save(dir + QStringLiteral("/") + QString::fromLatin1(name) + QStringLiteral(".png"));
}

}  // namespace vantorel::app::testing
