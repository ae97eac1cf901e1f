#pragma once
// What a display test asks of a page and its window: a script's value, a
// snapshot, and the button presses that reach a widget.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <utility>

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

// Runs an async function body in the page; its value as JSON, or "error: "
// and the exception's text.
inline std::string page_value(WebKitWebView* view, const std::string& body) {
    struct Out {
        bool done = false;
        std::string json;
    } out;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            auto* result = static_cast<Out*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error);
            if (value) {
                char* json = jsc_value_to_json(value, 0);
                result->json = json ? json : "undefined";
                g_free(json);
                g_object_unref(value);
            } else {
                result->json = std::string("error: ") + (error ? error->message : "unknown");
                if (error) g_error_free(error);
            }
            result->done = true;
        },
        &out);
    EXPECT_TRUE(pump_until([&] { return out.done; })) << body;
    return out.json;
}

// Writes the visible part of the page to a PNG file; false when no snapshot
// came or it was not written.
inline bool save_snapshot(WebKitWebView* view, const std::string& path) {
    cairo_surface_t* surface = nullptr;
    bool done = false;
    auto* target = new std::pair<cairo_surface_t**, bool*>(&surface, &done);
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            auto* out = static_cast<std::pair<cairo_surface_t**, bool*>*>(data);
            *out->first = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
            *out->second = true;
            delete out;
        },
        target);
    if (!pump_until([&] { return done; }) || !surface) return false;
    const bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return written;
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
