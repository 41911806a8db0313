// The update's parsers and installation steps: Linux archives made by tar and signed by openssl,
// a hostile archive written by python3's tarfile, the macOS steps against fake hdiutil and
// codesign scripts (testdata/) with the real cp, and the download against the fake service.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "account/app_updater.h"
#include "account/endpoints.h"
#include "account/secure_store.h"
#include "account/update_dialogs.h"
#include "account/update_installer.h"
#include "account/update_parse.h"
#include "control/shell.h"
#include "desktop/preferences_store.h"
#include "net/http_transport.h"
#include "net/testdata/test_server.h"
#include "runtime/console.h"
#include "testing/loop.h"
#include "tests/fake_account/fake_account.h"

namespace vantorel::app::account {
namespace {
using app::testing::failureOf;
using app::testing::runTask;

// Keeps the toast texts in the order they came. Tests compare the whole vector, so a second or
// unexpected toast fails them just as a missing one does.
struct Toasts final : AccountUi {
  std::vector<std::string> toasts;
  void toast(const std::string& text) override { toasts.push_back(text); }
  void showLoading(const std::string&, int) override {}
  void hideLoading() override {}
};

// Waits up to a minute for the program. A non-zero exit is recorded as a test failure with the
// program's standard error, but the test goes on. The callers here ignore the returned code.
int run(const QString& program, const QStringList& args, const QString& dir = {}) {
  QProcess p;
  if (!dir.isEmpty()) p.setWorkingDirectory(dir);
  p.start(program, args);
  p.waitForFinished(60000);
  EXPECT_EQ(p.exitCode(), 0) << program.toStdString() << " " << args.join(' ').toStdString() << ": "
                             << p.readAllStandardError().toStdString();
  return p.exitCode();
}

// Creates missing parent folders and replaces a file already there. ASSERT_TRUE needs a void
// function and leaves only this helper, so a caller goes on after a failed open.
void writeFile(const QString& path, const QByteArray& bytes, bool executable = false) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
  f.close();
  if (executable) f.setPermissions(f.permissions() | QFile::ExeOwner);
}

// A file that can't be opened reads as "<missing>", so a comparison tells an absent file from an
// empty one and prints which it was.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

TEST(UpdateText, VersionsMountPointsAndMembers) {
  struct V {
    std::string url, version;
  };
  // Only the part after the last "_" counts, so "linux" in the second address plays no role.
  // ".zip" is not a known extension and stays in the result: "v1-2-3.zip" gives "1.2.3.zip".
  // Without any "_" the whole text is read.
  for (const auto& c : std::vector<V>{{"https://h/download/VantorelApp_v2-0-10.dmg", "2.0.10"},
                                      {"https://h/d/Vantorel_linux_v1-2-3.tar.gz", "1.2.3"},
                                      {"https://h/d/Vantorel_v1-2-3.zip", "1.2.3.zip"},
                                      {"v1-0-0.dmg", "1.0.0"},
                                      {"", ""}}) {
    EXPECT_EQ(versionFromDownloadUrl(c.url), c.version) << c.url;
  }
  struct N {
    std::string remote, running;
    std::optional<bool> newer;
  };
  // Parts compare as numbers: 1.0.10 is above 1.0.9, though as text it would sort below. The part
  // count is looked at first: "1.0.1.zip" has four parts and gives false, while "1.x.0" has three
  // with one unreadable and gives nothing. A sign, as in "1.0.-1", is not a whole number either.
  for (const auto& c : std::vector<N>{{"1.1.0", "1.0.9", true},
                                      {"1.0.9", "1.0.9", false},
                                      {"1.0.10", "1.0.9", true},
                                      {"1.0.8", "1.0.9", false},
                                      {"2.0", "1.0.3", false},
                                      {"2.0.0", "1.0", false},
                                      {"1.x.0", "1.0.0", std::nullopt},
                                      {"1.0.1", "1.0.-1", std::nullopt},
                                      {"1.0.1.zip", "1.0.0", false}}) {
    EXPECT_EQ(compareNewer(c.remote, c.running), c.newer) << c.remote << " vs " << c.running;
  }
  // The volume name contains a space, so the mount point has to run to the end of its line and
  // can't be cut at white space. The two trailing blanks must go, or the path would not exist.
  EXPECT_EQ(mountPointFromHdiutil("/dev/disk4          \tGUID_partition_scheme\n/dev/disk4s1        \tApple_HFS"
                                  "                      \t/Volumes/Vantorel 1.2.3  \n"),
            "/Volumes/Vantorel 1.2.3");
  EXPECT_EQ(mountPointFromHdiutil("/dev/disk4\n"), "");

  using T = ArchiveMemberType;
  struct M {
    std::string name;
    T type;
    std::string link;
    std::string path;  // "" with ok false: refused
    bool ok;
  };
  // A symbolic link is judged from its own folder: "../../bin/x" in lib/a climbs to the root and
  // stays inside, while "../../x" in lib ends one level above. A hard link's target is a member
  // name counted from the root, so "../x" is refused even for bin/hard. "./" is allowed with an
  // empty path, because tar writes it for the tree itself.
  for (const auto& c : std::vector<M>{{"./bin/Vantorel", T::File, "", "bin/Vantorel", true},
                                      {"bin//lib/", T::Directory, "", "bin/lib", true},
                                      {"./", T::Directory, "", "", true},
                                      {"../evil", T::File, "", "", false},
                                      {"a/../../evil", T::File, "", "", false},
                                      {"/etc/passwd", T::File, "", "", false},
                                      {"", T::File, "", "", false},
                                      {"dev/null", T::Other, "", "", false},
                                      {"lib/libx.so", T::SymbolicLink, "libx.so.1", "lib/libx.so", true},
                                      {"lib/a/libx.so", T::SymbolicLink, "../../bin/x", "lib/a/libx.so", true},
                                      {"lib/libx.so", T::SymbolicLink, "../../x", "", false},
                                      {"up", T::SymbolicLink, "..", "", false},
                                      {"abs", T::SymbolicLink, "/usr/lib/x", "", false},
                                      {"bin/hard", T::HardLink, "bin/Vantorel", "bin/hard", true},
                                      {"bin/hard", T::HardLink, "../x", "", false},
                                      {"bin/hard", T::HardLink, "/x", "", false}}) {
    const auto got = checkArchiveMember(c.name, c.type, c.link);
    EXPECT_EQ(got.refusal.empty(), c.ok) << c.name << ": " << got.refusal;
    // For a refused member only the refusal is checked; its path has no promised value here.
    if (c.ok) {
      EXPECT_EQ(got.path, c.path) << c.name;
    }
  }
}

TEST(UpdateProgress, ManyFractionsOneRebuildPerFrameAndTheDialogClosesAtOne) {
  pages::UpdateController c;
  UpdateDialogs dialogs(c);
  int rebuilds = 0;
  c.addListener([&] { ++rebuilds; });
  dialogs.screens({}).showUpdateDialog(false, "https://x/Vantorel_v2-0-0.tar.gz", "2.0.0");
  // Drops whatever notifications showing the dialog caused, so the count below covers the progress
  // calls alone.
  rebuilds = 0;
  // The three fractions arrive before the event loop turns. The listener then runs once, and the
  // dialog holds the last value, 0.25.
  for (double f : {0.1, 0.2, 0.25}) dialogs.onDownloadProgress(f);
  app::testing::runFor(std::chrono::milliseconds(100));
  EXPECT_EQ(rebuilds, 1);
  EXPECT_DOUBLE_EQ(dialogs.progress(), 0.25);
  EXPECT_TRUE(dialogs.updateShown());
  dialogs.onDownloadProgress(0.5);
  EXPECT_TRUE(dialogs.updateShown());
  // Closing at 1.0 takes effect inside the call: the loop isn't run again before the checks.
  dialogs.onDownloadProgress(1.0);
  EXPECT_FALSE(dialogs.updateShown());
  EXPECT_FALSE(dialogs.downloading());
  // "下次一定" closes an update that is not forced; the quit dialog's cancel copies nothing.
  dialogs.screens({}).showUpdateDialog(false, "https://x/Vantorel_v2-0-0.tar.gz", "2.0.0");
  dialogs.later();
  EXPECT_FALSE(dialogs.updateShown());
  dialogs.screens({}).showQuitToUpdateDialog(QuitToUpdate{"a", "b", "c"});
  EXPECT_TRUE(dialogs.quitShown());
  dialogs.cancelQuit();
  EXPECT_FALSE(dialogs.quitShown());
  dialogs.confirmQuit();  // nothing pending: nothing happens
}

// An installed tree, a key pair, and archives of new trees signed with it.
class LinuxUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installation gets a parent folder of its own, so a listing of "opt" shows anything an
    // update leaves beside it.
    install_ = dir_.filePath("opt/vantorel");
    writeFile(install_ + "/bin/Vantorel", "old program", true);
    writeFile(install_ + "/share/a.txt", "old");
    // Each test makes a fresh key pair. The private half signs the archives, and the public half,
    // in the PEM form that publicKeyPem asks for, goes into the settings.
    run("openssl", {"genrsa", "-out", dir_.filePath("key.pem"), "2048"});
    run("openssl", {"rsa", "-in", dir_.filePath("key.pem"), "-pubout", "-out", dir_.filePath("pub.pem")});
    settings_.installDir = install_;
    settings_.programInTree = "bin/Vantorel";
    settings_.publicKeyPem = readFile(dir_.filePath("pub.pem")).toStdString();
  }
  // A gzip tar of a new tree, made by tar; its signature by openssl.
  QString archive(const QString& name) {
    const QString tree = dir_.filePath("new-" + name);
    writeFile(tree + "/bin/Vantorel", "new program", true);
    writeFile(tree + "/share/a.txt", "new");
    // The link text is the bare "a.txt", relative to share/, so it still resolves after the tree
    // has been unpacked elsewhere and renamed into place.
    QFile::link("a.txt", tree + "/share/b.txt");
    const QString out = dir_.filePath(name + ".tar.gz");
    // Packing "." from inside the tree gives member names such as "./bin/Vantorel", with no top
    // folder, so the unpacked folder itself is the new tree.
    run("tar", {"-czf", out, "-C", tree, "."});
    return out;
  }
  // Writes a detached SHA-256 signature, by default with the fixture's key and to the file's name
  // plus ".sig". A second signature of the same file needs its own out name, or it overwrites the
  // first.
  QString sign(const QString& file, const QString& key = {}, const QString& out = {}) {
    const QString sig = out.isEmpty() ? file + ".sig" : out;
    run("openssl", {"dgst", "-sha256", "-sign", key.isEmpty() ? dir_.filePath("key.pem") : key, "-out", sig, file});
    return sig;
  }
  // Checks both the old contents and the neighbours. Hidden entries are listed too, so an unpack
  // folder or a renamed old tree with a leading dot would also be noticed.
  void expectOldTreeOnly() {
    EXPECT_EQ(readFile(install_ + "/bin/Vantorel"), "old program");
    EXPECT_EQ(readFile(install_ + "/share/a.txt"), "old");
    // Nothing left beside it.
    EXPECT_EQ(QDir(dir_.filePath("opt")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"vantorel"});
  }

  QTemporaryDir dir_;
  QString install_;
  UpdateSettings settings_;
  Toasts ui_;
};

TEST_F(LinuxUpdate, ASignedArchiveIsUnpackedBesideAndSwappedIn) {
  UpdateInstaller installer(settings_, ui_);
  const QString a = archive("good");
  // Preparing and swapping are separate steps because the user confirms in between. The result
  // carries the unpacked tree as source and the installation as target, and swapInTree works from
  // those alone.
  auto ready = runTask(installer.prepareArchive(a, sign(a)));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->target, install_);
  // Until the swap the installation is the old one.
  EXPECT_EQ(readFile(install_ + "/bin/Vantorel"), "old program");
  installer.swapInTree(*ready);
  EXPECT_EQ(readFile(install_ + "/bin/Vantorel"), "new program");
  // The execute permission has to survive both packing and unpacking, otherwise the swapped-in
  // program could not start.
  EXPECT_TRUE(QFileInfo(install_ + "/bin/Vantorel").isExecutable());
  // symLinkTarget gives an absolute path, so this shows that the link now leads into the
  // installation and not back to the unpack folder.
  EXPECT_EQ(QFileInfo(install_ + "/share/b.txt").symLinkTarget(), install_ + "/share/a.txt");
  EXPECT_EQ(QDir(dir_.filePath("opt")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{"vantorel"});
  EXPECT_TRUE(ui_.toasts.empty());
}

TEST_F(LinuxUpdate, ABadSignatureOrNoKeyChangesNothing) {
  const QString a = archive("bad");
  run("openssl", {"genrsa", "-out", dir_.filePath("other.pem"), "2048"});
  struct Case {
    std::string what;
    QString signature;
    std::string key;
  };
  QFile::copy(a, a + ".copy");
  writeFile(a + ".copy", readFile(a) + "x");  // one byte more than was signed
  // Each row spoils one thing. The "no key set" row has a correct signature, so the empty key
  // alone causes the refusal. The foreign signature goes to its own file, because sign(a) in the
  // next row writes to the default name.
  const std::vector<Case> cases{
      {"another key", sign(a, dir_.filePath("other.pem"), a + ".other.sig"), settings_.publicKeyPem},
      {"no key set", sign(a), ""},
      {"no signature file", dir_.filePath("none.sig"), settings_.publicKeyPem},
      {"signature of other bytes", sign(a + ".copy"), settings_.publicKeyPem}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ui_.toasts.clear();
    UpdateSettings s = settings_;
    s.publicKeyPem = c.key;
    UpdateInstaller installer(s, ui_);
    EXPECT_FALSE(runTask(installer.prepareArchive(a, c.signature)));
    EXPECT_EQ(ui_.toasts, std::vector<std::string>{"更新失败： [UP02]"});
    expectOldTreeOnly();
  }
}

TEST_F(LinuxUpdate, AnArchiveThatDoesNotUnpackLeavesTheOldInstallationWorking) {
  // Written by python3's tarfile, which stores what it is told: a member that climbs out, a link
  // that leads out, and an archive cut short.
  const QString script = R"(
import io, sys, tarfile
def tar(path, members):
    with tarfile.open(path, "w:gz") as t:
        for name, kind, data in members:
            info = tarfile.TarInfo(name)
            if kind == "link":
                info.type = tarfile.SYMTYPE
                info.linkname = data
                t.addfile(info)
            else:
                info.size = len(data)
                info.mode = 0o755
                t.addfile(info, io.BytesIO(data))
d = sys.argv[1]
tar(d + "/climb.tar.gz", [("bin/Vantorel", "file", b"new"), ("../../evil", "file", b"x")])
tar(d + "/link.tar.gz", [("bin/Vantorel", "file", b"new"), ("bin/out", "link", "../../../evil")])
tar(d + "/noprogram.tar.gz", [("share/a.txt", "file", b"new")])
whole = open(d + "/climb.tar.gz", "rb").read()
tar(d + "/big.tar.gz", [("bin/Vantorel", "file", b"new" * 100000)])
big = open(d + "/big.tar.gz", "rb").read()
open(d + "/cut.tar.gz", "wb").write(big[: len(big) // 2])
)";
  writeFile(dir_.filePath("make.py"), script.toUtf8());
  run("python3", {dir_.filePath("make.py"), dir_.path()});
  UpdateInstaller installer(settings_, ui_);
  // "climb" and "link" hold a good program before the bad member, so files already unpacked must
  // be removed again. "noprogram" unpacks fully but lacks bin/Vantorel, and "cut" ends in the
  // middle of the gzip stream.
  for (const char* name : {"climb", "link", "noprogram", "cut"}) {
    SCOPED_TRACE(name);
    ui_.toasts.clear();
    const QString a = dir_.filePath(QString(name) + ".tar.gz");
    // These archives carry a correct signature, so the failure comes from unpacking and shows UP04
    // and not UP02.
    EXPECT_FALSE(runTask(installer.prepareArchive(a, sign(a))));
    EXPECT_EQ(ui_.toasts, std::vector<std::string>{"更新失败： [UP04]"});
    expectOldTreeOnly();
    // From an unpack folder inside "opt", "../../evil" would land here, directly in the temporary
    // folder. The link's target, three levels up from bin, names the same place.
    EXPECT_FALSE(QFileInfo::exists(dir_.filePath("evil")));
  }
}

// The whole flow on Linux against the fake service: check, dialog, download with progress,
// signature, unpack, quit-to-update dialog, swap and exit.
TEST_F(LinuxUpdate, CheckDownloadInstallAndExit) {
  fake_account::Options o;
  o.certs = fake_account::makeCertificates();
  o.version = "1.2.3";
  fake_account::FakeAccountService service(o);
  service.start();
  writeFile(dir_.filePath("ca.pem"), QByteArray::fromStdString(o.certs.caPem));
  const QString good = archive("served");
  const QString goodSig = sign(good);
  const std::string path = "/download/Vantorel_linux_v1-2-3.tar.gz";
  // Offers an archive and, at the same address plus ".sig", its signature. It is called once for
  // each round below, with only the signature differing.
  auto serve = [&](const QString& a, const QString& sig) {
    service.serveFile(path, "application/gzip", readFile(a).toStdString());
    service.serveFile(path + ".sig", "application/octet-stream", readFile(sig).toStdString());
  };

  auto prefs = desktop::PreferencesStore::load(dir_.filePath("prefs.ini"));
  auto shown = std::make_shared<Toasts>();
  AccountApiClient client(std::make_shared<MemorySecureStore>(), prefs, shown);
  client.setExtraCaFile(dir_.filePath("ca.pem").toStdString());
  runTask(client.configureBaseUrl(service.baseUrl()));
  runTask(AuthApi(client).login(fake_account::FakeAccountService::kDemoEmail,
                                fake_account::FakeAccountService::kDemoPassword));
  UpdateInstaller installer(settings_, *shown);
  pages::UpdateController controller;
  UpdateDialogs dialogs(controller);
  int exits = 0;
  std::vector<double> fractions;
  // The exit step only counts, so the test process lives on to look at the swapped tree.
  UpdateScreens screens = dialogs.screens([&exits]() -> Task<> {
    ++exits;
    co_return;
  });
  // The original callback is copied before the member is replaced and captured by value. Calling
  // screens.progress from inside the new lambda would call itself.
  auto shownProgress = screens.progress;
  screens.progress = [&, shownProgress](double f) {
    fractions.push_back(f);
    shownProgress(f);
  };
  QDir().mkpath(dir_.filePath("downloads"));
  struct Run {
    std::string running;
    bool dialog;
    std::string toast;
  };
  // The service offers 1.2.3. An equal version, one that can't be compared and a higher one (10 is
  // above 3 as a number) all end in the same toast without a dialog.
  for (const auto& r : std::vector<Run>{{"1.2.3", false, "当前已是最新版本"},
                                        {"1.2.x", false, "当前已是最新版本"},
                                        {"1.2.10", false, "当前已是最新版本"}}) {
    AppUpdater u(client, installer, screens, UpdaterSettings{r.running, dir_.filePath("downloads")});
    shown->toasts.clear();
    runTask(u.checkForUpdate());
    EXPECT_EQ(dialogs.updateShown(), r.dialog) << r.running;
    EXPECT_EQ(shown->toasts, std::vector<std::string>{r.toast}) << r.running;
  }

  AppUpdater updater(client, installer, screens, UpdaterSettings{"1.0.9", dir_.filePath("downloads")});
  dialogs.setUpdater(&updater);
  // A bad signature: UP02 and nothing changes.
  serve(good, sign(dir_.filePath("ca.pem")));
  bool ended = false;
  // The callback has run by the time the check ends, even though the dialog stays open for the
  // user.
  runTask(updater.checkForUpdate([&] { ended = true; }));
  EXPECT_TRUE(ended);
  ASSERT_TRUE(dialogs.updateShown());
  EXPECT_EQ(dialogs.version(), "1.2.3");
  shown->toasts.clear();
  runTask(updater.downloadAndInstallUpdate("https://127.0.0.1:" + std::to_string(service.port()) + path));
  EXPECT_EQ(shown->toasts, std::vector<std::string>{"更新失败： [UP02]"});
  EXPECT_FALSE(dialogs.quitShown());
  expectOldTreeOnly();

  // A good one: the bar fills, the dialog closes at 1, the quit dialog comes, the swap, the exit.
  serve(good, goodSig);
  runTask(updater.checkForUpdate());
  ASSERT_TRUE(dialogs.updateShown());
  // Fractions of the refused round are dropped, so the last one checked below belongs to this
  // download.
  fractions.clear();
  // upgrade() returns while the download is still under way. The rest happens only as runUntil
  // turns the event loop.
  dialogs.upgrade();
  EXPECT_TRUE(dialogs.downloading());
  ASSERT_TRUE(app::testing::runUntil([&] { return dialogs.quitShown(); }));
  ASSERT_FALSE(fractions.empty());
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  EXPECT_FALSE(dialogs.updateShown());
  EXPECT_FALSE(dialogs.downloading());
  // The new tree is ready by now, but the installed one must stay untouched until the user
  // confirms.
  EXPECT_EQ(readFile(install_ + "/bin/Vantorel"), "old program");
  dialogs.confirmQuit();
  // The exit is counted after the swap, so once exits is 1 the new program must already be in
  // place.
  ASSERT_TRUE(app::testing::runUntil([&] { return exits == 1; }));
  EXPECT_EQ(readFile(install_ + "/bin/Vantorel"), "new program");

  // A forced update offers no way out but the download.
  dialogs.screens({}).showUpdateDialog(true, "https://x/Vantorel_v2-0-0.tar.gz", "2.0.0");
  dialogs.later();
  EXPECT_TRUE(dialogs.updateShown());
  service.stop();
}

// The macOS steps: fake hdiutil and codesign (testdata/), the real cp.
class MacUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    const QString data = net::testing::sourceDir() + "/lib/account/testdata/";
    // The environment tells the fake hdiutil where to mount and where to log its calls. volumesDir
    // has to name the same folder.
    qputenv("FAKE_HDIUTIL_VOLUMES", dir_.filePath("Volumes").toUtf8());
    qputenv("FAKE_HDIUTIL_LOG", dir_.filePath("hdiutil.log").toUtf8());
    settings_.hdiutil = data + "fake_hdiutil.sh";
    settings_.codesign = data + "fake_codesign.sh";
    settings_.cp = "cp";
    settings_.volumesDir = dir_.filePath("Volumes");
    settings_.applicationsDir = dir_.filePath("Applications");
    // One bundle plays both parts: it sets the signature requirement for new bundles and is the
    // one to be replaced.
    settings_.runningBundle = settings_.applicationsDir + "/Vantorel.app";
    writeFile(settings_.runningBundle + "/Contents/MacOS/Vantorel", "old", true);
    // The text in this file is the bundle's identity for the fake codesign. A bundle with another
    // text, or without the file, fails the check.
    writeFile(settings_.runningBundle + "/Contents/_CodeSignature/signed", "app.vantorel");
  }
  // A disk image: the fake hdiutil takes a folder for one.
  QString image(bool signedBundle, const QString& identity = "app.vantorel") {
    // The counter gives each image a new folder, so an unsigned image can't inherit the signature
    // file of an earlier one.
    const QString img = dir_.filePath("image-" + QString::number(++images_));
    writeFile(img + "/Vantorel.app/Contents/MacOS/Vantorel", "new", true);
    if (signedBundle) writeFile(img + "/Vantorel.app/Contents/_CodeSignature/signed", identity.toUtf8());
    return img;
  }
  QString log() { return QString::fromUtf8(readFile(dir_.filePath("hdiutil.log"))); }

  QTemporaryDir dir_;
  UpdateSettings settings_;
  Toasts ui_;
  int images_ = 0;
};

TEST_F(MacUpdate, AttachCheckCopyAndDetach) {
  UpdateInstaller installer(settings_, ui_);
  const QString mount = runTask(installer.attachDiskImage(image(true)));
  // The mount point lies below the temporary folder, so only its end is known. Its space also
  // tests that the path is passed on as one argument.
  EXPECT_TRUE(mount.contains("/Volumes/Vantorel 1.2.3")) << mount.toStdString();
  auto ready = runTask(installer.copyAppFromImage(mount));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->target, settings_.runningBundle);
  runTask(installer.replaceInstalledApp(ready->source, ready->target, ready->mount));
  EXPECT_EQ(readFile(settings_.runningBundle + "/Contents/MacOS/Vantorel"), "new");
  // The log separates arguments with "|", which shows the mount point, space included, reaching
  // hdiutil whole.
  EXPECT_TRUE(log().contains("detach|" + mount + "|-quiet")) << log().toStdString();
  // Neither the copy made beside the bundle nor the old bundle renamed away may remain.
  EXPECT_EQ(QDir(settings_.applicationsDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{"Vantorel.app"});
  EXPECT_TRUE(ui_.toasts.empty());
}

TEST_F(MacUpdate, UnsignedOrForeignBundlesAndFailedCopiesChangeNothing) {
  UpdateInstaller installer(settings_, ui_);
  // Attaching succeeds for both images, since the signature is looked at only in copyAppFromImage.
  for (const auto& img : {image(false), image(true, "org.other")}) {
    ui_.toasts.clear();
    const QString mount = runTask(installer.attachDiskImage(img));
    EXPECT_FALSE(runTask(installer.copyAppFromImage(mount)));
    EXPECT_EQ(ui_.toasts, std::vector<std::string>{"更新失败： [UP02]"});
  }
  // A copy that fails: UP04, and the installed bundle stays.
  ui_.toasts.clear();
  UpdateSettings failing = settings_;
  // The program "false" ignores its arguments and ends with status 1, which is the status in the
  // message below. The signature check doesn't use cp, so the steps before the copy still succeed.
  failing.cp = "false";
  UpdateInstaller broken(failing, ui_);
  const QString mount = runTask(broken.attachDiskImage(image(true)));
  auto ready = runTask(broken.copyAppFromImage(mount));
  ASSERT_TRUE(ready);
  EXPECT_EQ(failureOf(broken.replaceInstalledApp(ready->source, ready->target, ready->mount)),
            "复制失败：cp ended with status 1");
  EXPECT_EQ(ui_.toasts, std::vector<std::string>{"更新失败： [UP04]"});
  EXPECT_EQ(readFile(settings_.runningBundle + "/Contents/MacOS/Vantorel"), "old");
  EXPECT_EQ(QDir(settings_.applicationsDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{"Vantorel.app"});

  // Not installed where expected: nothing is offered.
  QDir(settings_.runningBundle).removeRecursively();
  ConsoleCapture console;
  UpdateSettings elsewhere = settings_;
  elsewhere.runningBundle = dir_.filePath("elsewhere/Vantorel.app");
  writeFile(elsewhere.runningBundle + "/Contents/_CodeSignature/signed", "app.vantorel");
  UpdateInstaller other(elsewhere, ui_);
  EXPECT_FALSE(runTask(other.copyAppFromImage(runTask(other.attachDiskImage(image(true))))));
  EXPECT_TRUE(console.contains("应用程序里没有Vantorel"));

  // hdiutil failures and answers without a mount point.
  EXPECT_EQ(failureOf(installer.attachDiskImage(dir_.filePath("no-such-image"))).rfind("挂载DMG失败: ", 0), 0u);
  // The image is valid here, but the fake prints a line without a mount point, so the parsing
  // fails and not the attaching.
  qputenv("FAKE_HDIUTIL_PRINT", "/dev/disk9\tGUID_partition_scheme");
  EXPECT_EQ(failureOf(installer.attachDiskImage(image(true))), "无法解析挂载路径");
  // The variable holds for the whole process and would spoil later attach calls if it stayed set.
  qunsetenv("FAKE_HDIUTIL_PRINT");
}

TEST(UpdateDownload, HttpsOnlyAndTheTokenOnlyToTheApiOrigin) {
  fake_account::Options o;
  o.certs = fake_account::makeCertificates();
  // Both services run on the same host with the same certificates and differ only in port, so the
  // port alone decides whether the token is sent.
  fake_account::FakeAccountService api(o), cdn(o);
  api.start();
  cdn.start();
  QTemporaryDir dir;
  writeFile(dir.filePath("ca.pem"), QByteArray::fromStdString(o.certs.caPem));
  const std::string body(300000, 'u');
  api.serveFile("/download/Vantorel_v1-2-3.tar.gz", "application/gzip", body);
  cdn.serveFile("/download/Vantorel_v1-2-3.tar.gz", "application/gzip", body);
  auto& t = net::HttpTransport::instance();
  for (auto* s : {&api, &cdn}) {
    const std::string url = s->baseUrl() + "/download/Vantorel_v1-2-3.tar.gz";
    const QString path = dir.filePath("update.tar.gz");
    std::int64_t last = 0, total = 0;
    // The fields are filled by position, so their order in Download matters. The API base has the
    // path /api/v1 while the file lies under /download, so the token depends on the origin and not
    // on a common prefix.
    UpdateInstaller::Download d{url,
                                path,
                                "tok",
                                api.baseUrl() + "/api/v1",
                                dir.filePath("ca.pem").toStdString(),
                                [&](std::int64_t r, std::int64_t n) { last = r, total = n; },
                                std::nullopt};
    runTask(UpdateInstaller::download(d, t));
    EXPECT_EQ(readFile(path).size(), static_cast<qsizetype>(body.size()));
    // The last progress call must report the full 300000 bytes, and the total is known here, so it
    // isn't -1.
    EXPECT_EQ(last, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(total, static_cast<std::int64_t>(body.size()));
    const auto j = s->journal();
    ASSERT_EQ(j.size(), 1u);
    // The token "tok" is given in both rounds, yet only the API's own service may receive the
    // header.
    EXPECT_EQ(j[0].headers.count("authorization"), s == &api ? 1u : 0u);
  }
  // The message shows that the scheme is refused before any connection is tried; otherwise the
  // failure would be about reaching port 1. No file is left at the path either.
  UpdateInstaller::Download plain{"http://127.0.0.1:1/x.tar.gz", dir.filePath("x"), "tok", "", "", {}, std::nullopt};
  EXPECT_EQ(failureOf(UpdateInstaller::download(plain, t)), "an update is downloaded over https only");
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("x")));
  cdn.stop();
  api.stop();
}

}  // namespace
}  // namespace vantorel::app::account
