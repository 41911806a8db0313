#pragma once
// The document dialog (terms of service, privacy policy): a title and an asset "docs/" + name,
// shown as Markdown rendered by Qt's own reader (QTextDocument::setMarkdown) into rich text.
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace vantorel::app::ui {

// Markdown as the HTML of a QTextDocument that read it.
QString markdownHtml(const QString& markdown);

// The phone pages' look: paragraph and heading (levels 1 and 2) sizes in pixels with their line
// heights (proportional: 1.7 is 170 %); zeroSpacing drops the space after paragraphs.
struct MarkdownStyle {
  double paragraphPx = 11;
  double paragraphLineHeight = 1.7;
  double headingPx = 13;
  double headingLineHeight = 2.5;
  bool zeroSpacing = false;
};
QString markdownHtml(const QString& markdown, const MarkdownStyle& style);

class DocumentDialogModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString html READ html NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)

 public:
  using QObject::QObject;
  bool shown() const { return shown_; }
  QString title() const { return title_; }
  QString html() const { return html_; }
  QString error() const { return error_; }

  // Opens the dialog with the asset "docs/" + fileName (read once per run); a document that does
  // not load shows the error's text instead.
  Q_INVOKABLE void open(const QString& title, const QString& fileName);
  // A phone document page's text: {"html": ..., "error": ...} for the asset "docs/" + fileName in
  // the page's style at this design scale (the terms page sets the paragraph spacing to zero).
  Q_INVOKABLE QVariantMap pageDocument(const QString& fileName, double scale, bool zeroSpacing) const;
  Q_INVOKABLE void close();

 Q_SIGNALS:
  void changed();

 private:
  bool shown_ = false;
  QString title_, html_, error_;
};

}  // namespace vantorel::app::ui
