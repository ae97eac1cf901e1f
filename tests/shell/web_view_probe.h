#pragma once
// What a display test asks of a page and its window: a script's value, and
// the button presses that reach a widget.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "gtk_pump.h"

namespace shell_test {

// Evaluates an expression in the page and answers its value as JSON.
inline std::string page_json(WebKitWebView* view, const std::string& expression) {
    struct Outcome {
        bool done = false;
        std::string json;
    } outcome;
    webkit_web_view_evaluate_javascript(
        view, expression.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (value != nullptr) {
                char* json = jsc_value_to_json(value, 0);
                out->json = json ? json : "undefined";
                g_free(json);
                g_object_unref(value);
            } else {
                out->json = "error";
            }
            out->done = true;
        },
        &outcome);
    EXPECT_TRUE(pump_until([&] { return outcome.done; })) << expression;
    return outcome.json;
}

// Counts button presses that reach a widget.
inline int* count_presses(GtkWidget* widget) {
    auto* count = new int(0);
    g_object_set_data_full(G_OBJECT(widget), "presses", count, [](gpointer data) { delete static_cast<int*>(data); });
    gtk_widget_add_events(widget, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(widget, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                         ++*static_cast<int*>(data);
                         return FALSE;
                     }),
                     count);
    return count;
}

}  // namespace shell_test
