#pragma once

#include "context.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// An engine context whose log records are kept for the test to look at.
class LogRecorder {
public:
    explicit LogRecorder(int threshold = FwUpd::LogLevel::Trace) : context(std::make_shared<FwUpd::Context>())
    {
        context->setLogLevel(threshold);
        context->setLogCallback([this](const FwUpd::LogMsg& msg) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_records.push_back(msg);
        });
    }

    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    std::vector<FwUpd::LogMsg> records() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }

    // Texts of the records at exactly this level, in order.
    std::vector<std::string> texts(int level) const
    {
        std::vector<std::string> out;
        for (const FwUpd::LogMsg& msg : records())
            if (msg.level == level)
                out.push_back(msg.text);
        return out;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.clear();
    }

    FwUpd::ContextImpl& impl() const { return *context->impl(); }

    // Runs action and checks the engine's way of failing: an Error record with the code and text
    // as the last record, then an FwUpd::Error with the same text.
    template <class Action>
    void expectRaise(Action&& action, int code, const std::string& text)
    {
        try {
            action();
            ADD_FAILURE() << "no exception, expected \"" << text << "\"";
            return;
        } catch (const FwUpd::Error& error) {
            EXPECT_EQ(error.what(), text);
        }
        const std::vector<FwUpd::LogMsg> all = records();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back().level, FwUpd::LogLevel::Error);
        EXPECT_EQ(all.back().code, code);
        EXPECT_EQ(all.back().text, text);
    }

    std::shared_ptr<FwUpd::Context> context;

private:
    mutable std::mutex m_mutex;
    std::vector<FwUpd::LogMsg> m_records;
};
