#include "ui/document_dialog.h"

#include <QTextDocument>

#include "crypto/assets.h"

namespace vantorel::app::ui {

QString markdownHtml(const QString& markdown) {
  QTextDocument doc;
  doc.setMarkdown(markdown, QTextDocument::MarkdownDialectGitHub);
  return doc.toHtml();
}

void DocumentDialogModel::open(const QString& title, const QString& fileName) {
  title_ = title;
  html_.clear();
  error_.clear();
  // A name is one file of the documents folder, never a path elsewhere.
  if (fileName.isEmpty() || fileName.contains('/') || fileName.contains('\\') || fileName.startsWith('.')) {
    error_ = "AppError: not a document name: " + fileName;
  } else {
    try {
      html_ = markdownHtml(crypto::loadAssetText("docs/" + fileName));
    } catch (const std::exception& e) {
      error_ = QString::fromStdString(std::string("AppError: ") + e.what());
    }
  }
  shown_ = true;
  Q_EMIT changed();
}

void DocumentDialogModel::close() {
  if (!shown_) return;
  shown_ = false;
  Q_EMIT changed();
}

}  // namespace vantorel::app::ui
