// The window host on macOS: the application with its main menu, one window
// with one WKWebView, the custom URL scheme whose requests go to the program
// as tasks, the script message handler, document-start scripts, snapshots
// and the event loop. Objective-C++ with automatic reference counting.
//
// Everything that touches AppKit or WebKit runs on the main thread; the
// functions other threads call copy their inputs and queue the work on the
// main dispatch queue, first in, first out.
//
// The page may only be the program's own: main-frame loads are allowed
// below <scheme>://app/ only, subframes are refused, http and https links
// the user follows open in the default browser, anything else is dropped;
// a message counts only when it comes from the main frame of the app
// origin. Quit ends the loop as the close button does, so the program can
// stop its work before it exits.

#import <AppKit/AppKit.h>
#import <WebKit/WebKit.h>
#include <dispatch/dispatch.h>

#include <cmath>
#include <cstdio>

#include "gui/window/host.h"

@class QBHost;

namespace {

NSString* text(const char* s) {
  if (s == nullptr) return @"";
  NSString* t = [NSString stringWithUTF8String:s];
  return t != nil ? t : @"";
}

// The loop ends: stop: takes effect after the current event, so an
// application-defined event wakes a loop that waits for one.
void stopLoop() {
  [NSApp stop:nil];
  NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                     location:NSZeroPoint
                                modifierFlags:0
                                    timestamp:0
                                 windowNumber:0
                                      context:nil
                                      subtype:0
                                        data1:0
                                        data2:0];
  [NSApp postEvent:wake atStart:YES];
}

NSError* taskError(NSInteger code, NSString* message) {
  NSDictionary* info = message != nil ? @{NSLocalizedDescriptionKey : message} : nil;
  return [NSError errorWithDomain:NSURLErrorDomain code:code userInfo:info];
}

// The host of the one open window, for the application's Quit; weak, so
// that qb_destroy's release ends it.
__weak QBHost* current_host = nil;

}  // namespace

@interface QBHost
    : NSObject <WKScriptMessageHandler, WKURLSchemeHandler, WKNavigationDelegate, NSWindowDelegate>
@property(atomic) uintptr_t goHandle;
@property(atomic, strong) NSWindow* window;
@property(atomic, strong) WKWebView* webview;
@property(atomic, strong) NSMutableDictionary<NSNumber*, id<WKURLSchemeTask>>* tasks;
@property(atomic) int64_t nextTask;
@property(atomic) BOOL closed;
@property(atomic, copy) NSString* scheme;  // the custom scheme; empty without one
// The user ends the window (close button or Quit): the program hears of it
// once and the loop stops.
- (void)closeByUser;
@end

// Quit (the menu's, the Dock's, Command-Q) closes the window like its
// close button; the process ends when the program returns, not here.
@interface QBAppDelegate : NSObject <NSApplicationDelegate>
@end

@implementation QBAppDelegate
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  QBHost* host = current_host;
  if (host == nil || host.closed) return NSTerminateNow;
  [host closeByUser];
  return NSTerminateCancel;
}
@end

@implementation QBHost

- (BOOL)isAppURL:(NSURL*)url {
  return self.scheme.length > 0 && [url.scheme isEqualToString:self.scheme] &&
         [url.host isEqualToString:@"app"] && url.port == nil;
}

- (void)closeByUser {
  if (self.closed) return;
  qbGoClosed(self.goHandle);
  stopLoop();
}

- (void)windowWillClose:(NSNotification*)notification {
  [self closeByUser];
}

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
  NSURL* url = action.request.URL;
  const BOOL mainFrame = action.targetFrame != nil && action.targetFrame.isMainFrame;
  if (mainFrame && [self isAppURL:url]) {
    decisionHandler(WKNavigationActionPolicyAllow);
    return;
  }
  NSString* scheme = url.scheme.lowercaseString;
  if (action.navigationType == WKNavigationTypeLinkActivated &&
      ([scheme isEqualToString:@"http"] || [scheme isEqualToString:@"https"])) {
    [[NSWorkspace sharedWorkspace] openURL:url];
  }
  decisionHandler(WKNavigationActionPolicyCancel);
}

- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message {
  if (self.closed) return;
  WKFrameInfo* frame = message.frameInfo;
  WKSecurityOrigin* origin = frame.securityOrigin;
  if (!frame.isMainFrame || ![origin.protocol isEqualToString:self.scheme] ||
      ![origin.host isEqualToString:@"app"] || origin.port != 0) {
    return;
  }
  if (![message.body isKindOfClass:[NSString class]]) return;
  qbGoMessage(self.goHandle, [static_cast<NSString*>(message.body) UTF8String]);
}

- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
  if (self.closed) {
    [task didFailWithError:taskError(NSURLErrorCancelled, @"window closed")];
    return;
  }
  const int64_t taskId = self.nextTask + 1;
  self.nextTask = taskId;
  self.tasks[@(taskId)] = task;

  NSURLRequest* request = task.request;
  NSData* body = request.HTTPBody;
  if (body == nil && request.HTTPBodyStream != nil) {
    // A failing stream ends the body at what was read.
    NSMutableData* read = [NSMutableData data];
    NSInputStream* stream = request.HTTPBodyStream;
    [stream open];
    uint8_t buf[65536];
    for (NSInteger n; (n = [stream read:buf maxLength:sizeof buf]) > 0;) {
      [read appendBytes:buf length:static_cast<NSUInteger>(n)];
    }
    [stream close];
    body = read;
  }
  NSDictionary* fields = request.allHTTPHeaderFields != nil ? request.allHTTPHeaderFields : @{};
  NSData* json = [NSJSONSerialization dataWithJSONObject:fields options:0 error:nil];
  NSString* headers =
      json != nil ? [[NSString alloc] initWithData:json encoding:NSUTF8StringEncoding] : @"{}";
  NSString* method = request.HTTPMethod != nil ? request.HTTPMethod : @"GET";
  qbGoSchemeStart(self.goHandle, taskId, method.UTF8String, request.URL.absoluteString.UTF8String,
                  headers.UTF8String, body != nil ? body.bytes : nullptr,
                  static_cast<int32_t>(body.length));
}

- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
  __block NSNumber* found = nil;
  [self.tasks
      enumerateKeysAndObjectsUsingBlock:^(NSNumber* key, id<WKURLSchemeTask> open, BOOL* stop) {
        if (open == task) {
          found = key;
          *stop = YES;
        }
      }];
  if (found == nil) return;
  [self.tasks removeObjectForKey:found];
  qbGoSchemeStop(self.goHandle, found.longLongValue);
}

@end

namespace {

QBHost* hostOf(qb_host* h) { return (__bridge QBHost*)static_cast<void*>(h); }

// Sets the application up once: a regular application with the main menu.
void ensureApp() {
  static BOOL done = NO;
  static QBAppDelegate* delegate = nil;  // the application keeps it weakly
  if (done) return;
  done = YES;
  NSApplication* app = [NSApplication sharedApplication];
  [app setActivationPolicy:NSApplicationActivationPolicyRegular];
  delegate = [QBAppDelegate new];
  app.delegate = delegate;

  NSMenu* bar = [NSMenu new];
  NSMenuItem* appItem = [NSMenuItem new];
  NSMenu* appMenu = [NSMenu new];
  [appMenu addItemWithTitle:@"Quit" action:@selector(terminate:) keyEquivalent:@"q"];
  appItem.submenu = appMenu;
  [bar addItem:appItem];
  NSMenuItem* editItem = [NSMenuItem new];
  NSMenu* editMenu = [[NSMenu alloc] initWithTitle:@"Edit"];
  [editMenu addItemWithTitle:@"Cut" action:@selector(cut:) keyEquivalent:@"x"];
  [editMenu addItemWithTitle:@"Copy" action:@selector(copy:) keyEquivalent:@"c"];
  [editMenu addItemWithTitle:@"Paste" action:@selector(paste:) keyEquivalent:@"v"];
  [editMenu addItemWithTitle:@"Select All" action:@selector(selectAll:) keyEquivalent:@"a"];
  editItem.submenu = editMenu;
  [bar addItem:editItem];
  [app setMainMenu:bar];
  [app finishLaunching];
}

void runGo(void* fn) { qbGoDispatch(reinterpret_cast<uintptr_t>(fn)); }

// Runs block with the open task taskId of host on the main queue, unless
// the task is gone or the host closed by then.
void onTask(QBHost* host, int64_t taskId, void (^block)(id<WKURLSchemeTask>)) {
  dispatch_async(dispatch_get_main_queue(), ^{
    id<WKURLSchemeTask> task = host.tasks[@(taskId)];
    if (task != nil && !host.closed) block(task);
  });
}

}  // namespace

extern "C" {

qb_host* qb_create(uintptr_t handle, const char* title, int32_t width, int32_t height,
                   int32_t debug, const char* scheme) {
  @autoreleasepool {
    ensureApp();
    QBHost* host = [QBHost new];
    host.goHandle = handle;
    host.tasks = [NSMutableDictionary dictionary];
    host.scheme = text(scheme);

    WKWebViewConfiguration* config = [WKWebViewConfiguration new];
    [config.userContentController addScriptMessageHandler:host name:@"zorvik"];
    if (host.scheme.length > 0) [config setURLSchemeHandler:host forURLScheme:host.scheme];
    if (debug != 0) [config.preferences setValue:@YES forKey:@"developerExtrasEnabled"];

    const NSRect frame = NSMakeRect(0, 0, width, height);
    WKWebView* webview = [[WKWebView alloc] initWithFrame:frame configuration:config];
    if (debug != 0 && [webview respondsToSelector:@selector(setInspectable:)]) {
      [webview setValue:@YES forKey:@"inspectable"];
    }
    webview.navigationDelegate = host;
    host.webview = webview;

    NSWindow* window = [[NSWindow alloc]
        initWithContentRect:frame
                  styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                            NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable
                    backing:NSBackingStoreBuffered
                      defer:NO];
    window.releasedWhenClosed = NO;
    window.title = text(title);
    window.contentView = webview;
    window.delegate = host;
    [window center];
    [window makeKeyAndOrderFront:nil];
    [NSApp activateIgnoringOtherApps:YES];
    host.window = window;
    current_host = host;
    return static_cast<qb_host*>((__bridge_retained void*)host);
  }
}

void qb_add_script(qb_host* h, const char* script) {
  WKUserScript* s = [[WKUserScript alloc] initWithSource:text(script)
                                           injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                        forMainFrameOnly:YES];
  [hostOf(h).webview.configuration.userContentController addUserScript:s];
}

void qb_navigate(qb_host* h, const char* url) {
  NSURL* u = [NSURL URLWithString:text(url)];
  if (u == nil) return;
  [hostOf(h).webview loadRequest:[NSURLRequest requestWithURL:u]];
}

void qb_eval(qb_host* h, const char* script) {
  QBHost* host = hostOf(h);
  if (host.closed) return;
  [host.webview evaluateJavaScript:text(script) completionHandler:nil];
}

void qb_dispatch(uintptr_t fn) {
  dispatch_async_f(dispatch_get_main_queue(), reinterpret_cast<void*>(fn), runGo);
}

void qb_run(void) {
  @autoreleasepool {
    [NSApp run];
  }
}

void qb_stop(void) {
  if ([NSThread isMainThread]) {
    stopLoop();
  } else {
    dispatch_async(dispatch_get_main_queue(), ^{
      stopLoop();
    });
  }
}

void qb_destroy(qb_host* h) {
  QBHost* host = hostOf(h);
  host.closed = YES;
  for (NSNumber* key in [host.tasks allKeys]) {
    @try {
      [host.tasks[key] didFailWithError:taskError(NSURLErrorCancelled, nil)];
    } @catch (NSException*) {
      // WebKit may already have given the task up.
    }
  }
  [host.tasks removeAllObjects];
  WKWebView* webview = host.webview;
  [webview stopLoading];
  WKUserContentController* content = webview.configuration.userContentController;
  [content removeScriptMessageHandlerForName:@"zorvik"];
  [content removeAllUserScripts];
  webview.navigationDelegate = nil;
  NSWindow* window = host.window;
  window.delegate = nil;
  [window orderOut:nil];
  window.contentView = nil;
  [window close];
  host.webview = nil;
  host.window = nil;
  CFBridgingRelease(static_cast<void*>(h));  // queued blocks hold their own references
}

void qb_task_respond(qb_host* h, int64_t task_id, int32_t status, const char* headers,
                     const char* url) {
  NSData* json = [text(headers) dataUsingEncoding:NSUTF8StringEncoding];
  id decoded = [NSJSONSerialization JSONObjectWithData:json options:0 error:nil];
  NSDictionary<NSString*, NSString*>* fields = nil;
  if ([decoded isKindOfClass:[NSDictionary class]]) fields = decoded;
  NSURL* responseURL = [NSURL URLWithString:text(url)];
  onTask(hostOf(h), task_id, ^(id<WKURLSchemeTask> task) {
    NSURL* u = responseURL != nil ? responseURL : task.request.URL;
    NSHTTPURLResponse* response = [[NSHTTPURLResponse alloc] initWithURL:u
                                                              statusCode:status
                                                             HTTPVersion:@"HTTP/1.1"
                                                            headerFields:fields];
    [task didReceiveResponse:response];
  });
}

void qb_task_data(qb_host* h, int64_t task_id, const void* data, int32_t length) {
  NSData* bytes = [NSData dataWithBytes:data length:static_cast<NSUInteger>(length)];
  onTask(hostOf(h), task_id, ^(id<WKURLSchemeTask> task) {
    [task didReceiveData:bytes];
  });
}

void qb_task_finish(qb_host* h, int64_t task_id, const char* error) {
  NSString* message = error != nullptr ? text(error) : nil;
  QBHost* host = hostOf(h);
  onTask(host, task_id, ^(id<WKURLSchemeTask> task) {
    if (message != nil) {
      [task didFailWithError:taskError(-1, message)];
    } else {
      [task didFinish];
    }
    [host.tasks removeObjectForKey:@(task_id)];
  });
}

void qb_snapshot(qb_host* h) {
  QBHost* host = hostOf(h);
  const uintptr_t handle = host.goHandle;
  [host.webview
      takeSnapshotWithConfiguration:nil
                  completionHandler:^(NSImage* image, NSError* error) {
                    if (image == nil) {
                      NSString* why = error.localizedDescription;
                      qbGoSnapshotDone(handle, why != nil ? why.UTF8String : "snapshot failed",
                                       nullptr, 0);
                      return;
                    }
                    CGImageRef cg = [image CGImageForProposedRect:nullptr context:nil hints:nil];
                    if (cg == nullptr) {
                      qbGoSnapshotDone(handle, "snapshot failed", nullptr, 0);
                      return;
                    }
                    NSBitmapImageRep* rep = [[NSBitmapImageRep alloc] initWithCGImage:cg];
                    NSData* png = [rep representationUsingType:NSBitmapImageFileTypePNG
                                                    properties:@{}];
                    if (png == nil) {
                      qbGoSnapshotDone(handle, "snapshot failed", nullptr, 0);
                      return;
                    }
                    // The window layer writes the file.
                    qbGoSnapshotDone(handle, nullptr, png.bytes, static_cast<int32_t>(png.length));
                  }];
}

void qb_set_appearance(qb_host* h, int32_t value) {
  NSAppearance* appearance = nil;
  if (value == 1) appearance = [NSAppearance appearanceNamed:NSAppearanceNameAqua];
  if (value == 2) appearance = [NSAppearance appearanceNamed:NSAppearanceNameDarkAqua];
  hostOf(h).window.appearance = appearance;
}

void qb_accent_color(char* buf, int32_t size) {
  @autoreleasepool {
    if (buf == nullptr || size <= 0) return;
    NSColor* c = [[NSColor controlAccentColor] colorUsingColorSpace:[NSColorSpace sRGBColorSpace]];
    if (c == nil) {
      buf[0] = '\0';
      return;
    }
    auto channel = [](CGFloat v) { return static_cast<int>(std::lround(v * 255)); };
    std::snprintf(buf, static_cast<size_t>(size), "#%02X%02X%02X", channel(c.redComponent),
                  channel(c.greenComponent), channel(c.blueComponent));
  }
}

void qb_set_app_icon(const void* data, int32_t length) {
  @autoreleasepool {
    ensureApp();
    if ([NSBundle mainBundle].bundleIdentifier != nil) return;
    NSData* bytes = [NSData dataWithBytes:data length:static_cast<NSUInteger>(length)];
    NSImage* icon = [[NSImage alloc] initWithData:bytes];
    if (icon != nil) NSApp.applicationIconImage = icon;
  }
}

}  // extern "C"
