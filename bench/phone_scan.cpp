// The QR scan page's decoding against Debian's zbarimg, on the same 300 camera frames:
//   phone.scan_decode_vs_zbarimg  frames decoded per second by the scan pipeline (picture file ->
//                                 video frame -> luminance -> the part under the scan window ->
//                                 zxing-cpp, as the fake camera and the decoder run it) / frames
//                                 per second of one zbarimg run over the same files (QR only)
// The frames are 720x1280 grey pictures with a login code made by qrencode, moved around inside
// the scan window of a 750x1082 phone window. Rounds of each alternate; the median counts.
// Usage: bench_phone_scan [--frames N] [--rounds N]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "media/plugin/frames.h"
#include "scan/code_scanner.h"

namespace media = vantorel::app::media;
namespace scan = vantorel::app::scan;

namespace {

const char* const kCode = R"({"deviceCode":"dc-8f2a51c0e7","deviceName":"MacBook Pro"})";

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_phone_scan: %s\n", why.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int frames = 300, rounds = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--frames") frames = std::max(10, std::atoi(argv[++i]));
    if (std::string_view(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[++i]));
  }
  for (const char* tool : {"qrencode", "zbarimg"})
    if (QStandardPaths::findExecutable(tool).isEmpty()) fail(std::string(tool) + " is not installed");

  QTemporaryDir dir;
  const QString codeFile = dir.filePath("code.png");
  if (QProcess::execute("qrencode", {"-o", codeFile, "-s", "6", "-m", "3", "-l", "L", kCode}) != 0)
    fail("qrencode failed");
  const QImage code(codeFile);
  const QSizeF view(750, 1082);
  const double side = scan::scanWindowSide(view.width());
  const QRectF window((view.width() - side) / 2, (view.height() - side) / 2, side, side);
  const QRect region = scan::frameRegionUnder(QSize(720, 1280), view, window);
  QStringList files;
  for (int i = 0; i < frames; ++i) {
    QImage frame(720, 1280, QImage::Format_RGB32);
    frame.fill(QColor(120 + i % 40, 124 + i % 37, 130 + i % 29));
    const int dx = (i * 7) % std::max(1, region.width() - code.width());
    const int dy = (i * 13) % std::max(1, region.height() - code.height());
    QPainter(&frame).drawImage(region.x() + dx, region.y() + dy, code);
    const QString f = dir.filePath(QString("frame%1.png").arg(i, 3, 10, QChar('0')));
    if (!frame.save(f)) fail("cannot write a frame");
    files << f;
  }

  auto pipelineRound = [&] {
    QElapsedTimer t;
    t.start();
    int decoded = 0;
    for (const QString& f : files) {
      const QVideoFrame frame = media::videoFrameOf(QImage(f));
      const auto codes = media::decodeVideoFrame(frame, view, window);
      if (codes.size() == 1 && codes[0] == std::optional<std::string>(kCode)) ++decoded;
    }
    if (decoded != frames) fail("the pipeline decoded " + std::to_string(decoded) + " of the frames");
    return frames / (t.nsecsElapsed() / 1e9);
  };
  auto zbarRound = [&] {
    QProcess z;
    QStringList args{"-q", "--raw", "-Sdisable", "-Sqrcode.enable"};
    args << files;
    QElapsedTimer t;
    t.start();
    z.start("zbarimg", args);
    if (!z.waitForFinished(300000)) fail("zbarimg did not finish");
    const double secs = t.nsecsElapsed() / 1e9;
    const int lines = int(z.readAllStandardOutput().count('\n'));
    if (lines != frames) fail("zbarimg decoded " + std::to_string(lines) + " of the frames");
    return frames / secs;
  };

  pipelineRound();  // warm the file cache
  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(pipelineRound());
    theirs.push_back(zbarRound());
  }
  const double a = median(ours), b = median(theirs);
  std::printf("phone.scan_decode_vs_zbarimg %.2f\n", a / b);
  std::printf("phone.scan_decode_fps %.1f\n", a);
  std::printf("phone.zbarimg_fps %.1f\n", b);
  return 0;
}
