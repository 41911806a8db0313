/*
 * Turns Markdown assets into rich text for a dialog and for phone pages. Both entry points refuse
 * a bad name first, then load the text from the docs folder and render it through QTextDocument,
 * with failures turned into error text. The dialog keeps its result in members and announces it
 * with one signal, while pageDocument leaves the model untouched and returns a map holding either
 * the HTML or the error.
 */
#include "ui/document_dialog.h"

#include <QFont>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <utility>
#include <vector>

#include "crypto/assets.h"

namespace vantorel::app::ui {

namespace {
// A name is one file of the documents folder, never a path elsewhere.
bool isDocumentName(const QString& name) {
  // The leading-dot test also covers "." and "..", which hold no separator.
  return !name.isEmpty() && !name.contains('/') && !name.contains('\\') && !name.startsWith('.');
}
}  // namespace

QString markdownHtml(const QString& markdown) {
  QTextDocument doc;
  doc.setMarkdown(markdown, QTextDocument::MarkdownDialectGitHub);
  return doc.toHtml();
}

QString markdownHtml(const QString& markdown, const MarkdownStyle& style) {
  QTextDocument doc;
  doc.setMarkdown(markdown, QTextDocument::MarkdownDialectGitHub);
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
    QTextCursor c(b);
    QTextBlockFormat bf = b.blockFormat();
    const int level = bf.headingLevel();
    const bool heading = level == 1 || level == 2;
    // Proportional height is a percentage, so a factor of 1.7 becomes 170.
    bf.setLineHeight(100.0 * (heading ? style.headingLineHeight : style.paragraphLineHeight),
                     QTextBlockFormat::ProportionalHeight);
    if (style.zeroSpacing) {
      bf.setTopMargin(0);
      bf.setBottomMargin(0);
    }
    c.setBlockFormat(bf);
    // Sizes in pixels, so the page's scale applies; a heading's own size step is dropped.
    const int px = std::max(1, static_cast<int>(heading ? style.headingPx : style.paragraphPx));
    std::vector<std::pair<int, int>> pieces;  // collected first: formatting may merge fragments
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      if (it.fragment().isValid()) pieces.emplace_back(it.fragment().position(), it.fragment().length());
    }
    for (const auto& [at, length] : pieces) {
      QTextCursor range(&doc);
      // A cursor without a selection reports the format of the character before it, so at + 1
      // reads the piece's first character.
      range.setPosition(at + 1);
      QTextCharFormat cf = range.charFormat();
      cf.clearProperty(QTextFormat::FontSizeAdjustment);
      cf.clearProperty(QTextFormat::FontPointSize);
      cf.setProperty(QTextFormat::FontPixelSize, px);
      if (heading) cf.setFontWeight(QFont::Bold);
      // The plain move drops the old anchor; the next one selects the piece.
      range.setPosition(at);
      range.setPosition(at + length, QTextCursor::KeepAnchor);
      range.setCharFormat(cf);
    }
  }
  return doc.toHtml();
}

QVariantMap DocumentDialogModel::pageDocument(const QString& fileName, double scale, bool zeroSpacing) const {
  QVariantMap out;
  if (!isDocumentName(fileName)) {
    out["error"] = "AppError: not a document name: " + fileName;
    return out;
  }
  try {
    MarkdownStyle style;
    // At scale 2 the default 11 becomes 22. Fractions are cut later: scale 1.25 gives 13.75, drawn
    // at 13 pixels.
    style.paragraphPx *= scale;
    style.headingPx *= scale;
    style.zeroSpacing = zeroSpacing;
    out["html"] = markdownHtml(crypto::loadAssetText("docs/" + fileName), style);
  } catch (const std::exception& e) {
    out["error"] = QString::fromStdString(std::string("AppError: ") + e.what());
  }
  return out;
}

void DocumentDialogModel::open(const QString& title, const QString& fileName) {
  title_ = title;
  // Both are cleared so that a failed opening can't show the previous document.
  html_.clear();
  error_.clear();
  if (!isDocumentName(fileName)) {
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
