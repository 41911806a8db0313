// The document dialog's model: the documents among the assets rendered from Markdown, read once,
// and names that are not plain document names refused.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "crypto/assets.h"
#include "ui/document_dialog.h"

namespace vantorel::app::ui {
namespace {

TEST(DocumentDialog, MarkdownDocumentsAndRefusedNames) {
  // Qt's reader, not ours: headings, emphasis and lists come out as their HTML.
  const QString html = markdownHtml("# Title\n\nSome **bold** text.\n\n- one\n- two\n");
  EXPECT_TRUE(html.contains("<h1")) << html.toStdString();
  EXPECT_TRUE(html.contains("font-weight")) << html.toStdString();
  EXPECT_TRUE(html.contains("<li")) << html.toStdString();

  QTemporaryDir root;
  QDir().mkpath(root.filePath("docs"));
  {
    QFile f(root.filePath("docs/tos.md"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("# 服务条款\n\n第一条\n");
  }
  crypto::setAssetRoot(root.path());
  DocumentDialogModel m;
  int changes = 0;
  QObject::connect(&m, &DocumentDialogModel::changed, [&] { ++changes; });
  m.open("服务条款", "tos.md");
  EXPECT_TRUE(m.shown());
  EXPECT_EQ(m.title(), "服务条款");
  EXPECT_TRUE(m.html().contains("第一条"));
  EXPECT_TRUE(m.error().isEmpty());
  // Read once: a second opening shows the same text though the file has gone.
  QFile::remove(root.filePath("docs/tos.md"));
  m.close();
  m.open("服务条款", "tos.md");
  EXPECT_TRUE(m.html().contains("第一条"));
  for (const char* bad : {"privacy.md", "../tos.md", "/etc/passwd", ".hidden", ""}) {
    m.open("x", bad);
    EXPECT_TRUE(m.shown());
    EXPECT_TRUE(m.html().isEmpty()) << bad;
    EXPECT_TRUE(m.error().startsWith("AppError: ")) << bad;
  }
  m.close();
  EXPECT_FALSE(m.shown());
  EXPECT_EQ(changes, 9);
  crypto::setAssetRoot({});
}

}  // namespace
}  // namespace vantorel::app::ui
