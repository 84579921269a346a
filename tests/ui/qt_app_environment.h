#pragma once
// One QApplication for a whole GUI test program, made before the first test,
// with HOME and the XDG directories pointed at a private temporary directory
// so that nothing touches the real home.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

namespace brenvik::testing {

class QtAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        home_ = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(home_->isValid());
        const QByteArray home = home_->path().toUtf8();
        ::setenv("HOME", home.constData(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/data").constData(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/config").constData(), 1);
        ::setenv("XDG_CACHE_HOME", (home + "/cache").constData(), 1);
        if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }

    void TearDown() override {
        app_.reset();
        home_.reset();
    }

    static QString home() { return QString::fromLocal8Bit(std::getenv("HOME")); }

private:
    int argc_ = 1;
    char name_[16] = "brenvik-tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QTemporaryDir> home_;
    std::unique_ptr<QApplication> app_;
};

// Registers the environment once per test program (gtest owns it).
inline ::testing::Environment* const qt_app_environment =
    ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);

}  // namespace brenvik::testing
