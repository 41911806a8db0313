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

// An asset root of its own holding docs/tos.md, put back at the end.
struct TermsAsset {
  QTemporaryDir root;
  explicit TermsAsset(const QByteArray& text) {
    QDir().mkpath(root.filePath("docs"));
    QFile f(root.filePath("docs/tos.md"));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
    f.close();
    crypto::setAssetRoot(root.path());
  }
  ~TermsAsset() { crypto::setAssetRoot({}); }
};

TEST(DocumentDialog, MarkdownDocumentsAndRefusedNames) {
  // Qt's reader, not ours: headings, emphasis and lists come out as their HTML.
  const QString html = markdownHtml("# Title\n\nSome **bold** text.\n\n- one\n- two\n");
  EXPECT_TRUE(html.contains("<h1")) << html.toStdString();
  EXPECT_TRUE(html.contains("font-weight")) << html.toStdString();
  EXPECT_TRUE(html.contains("<li")) << html.toStdString();

  TermsAsset terms("# 服务条款\n\n第一条\n");
  DocumentDialogModel m;
  int changes = 0;
  QObject::connect(&m, &DocumentDialogModel::changed, [&] { ++changes; });
  m.open("服务条款", "tos.md");
  EXPECT_TRUE(m.shown());
  EXPECT_EQ(m.title(), "服务条款");
  EXPECT_TRUE(m.html().contains("第一条"));
  EXPECT_TRUE(m.error().isEmpty());
  // Read once: a second opening shows the same text though the file has gone.
  QFile::remove(terms.root.filePath("docs/tos.md"));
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
}

TEST(DocumentDialog, PhonePagesStyleTheirDocument) {
  TermsAsset terms("# 服务条款\n\n第一条 内容\n\n第二条 内容\n");
  DocumentDialogModel m;
  const QVariantMap doc = m.pageDocument("tos.md", 2.0, true);
  const QString html = doc.value("html").toString();
  EXPECT_FALSE(doc.contains("error"));
  // Sizes in design units times the scale; headings bold; line heights; no space after blocks.
  EXPECT_TRUE(html.contains("font-size:26px")) << html.toStdString();
  EXPECT_TRUE(html.contains("font-size:22px")) << html.toStdString();
  EXPECT_TRUE(html.contains("line-height:250%")) << html.toStdString();
  EXPECT_TRUE(html.contains("line-height:170%")) << html.toStdString();
  EXPECT_FALSE(html.contains("margin-top:6px")) << html.toStdString();
  EXPECT_TRUE(m.pageDocument("tos.md", 1.0, false).value("html").toString().contains("margin-top:6px"));
  EXPECT_TRUE(m.pageDocument("none.md", 1.0, false).value("error").toString().startsWith("AppError: "));
}

}  // namespace
}  // namespace vantorel::app::ui
