// Mail settings, the built-in templates and the SMTP exchange against a
// loopback SMTP server.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "email/email.hpp"
#include "support/fake_smtp.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

using namespace std::chrono_literals;
using testsupport::FakeSmtp;
using testsupport::FakeSmtpOptions;

namespace email {
namespace {

// One template is enough here; its trailing newline is part of the text, so the body checks
// further down expect "<p>Hello Ann</p>\n" with the newline.
std::shared_ptr<const Templates> testTemplates() {
    auto t = Templates::parse({{"Hello.html", "<p>Hello {{Name}}</p>\n"}});
    EXPECT_TRUE(t.has_value());
    return *t;
}

// Port and CA file are read from the fake server, so it has to be running before this is called.
// The CA file is what lets the TLS cases accept the fake's throwaway certificate. User name,
// password and implicitTLS stay at their defaults; tests that log in or speak TLS from the first
// byte set them on the result.
SmtpSettings settingsFor(const FakeSmtp& smtp, std::string host = "127.0.0.1") {
    SmtpSettings s;
    s.host = std::move(host);
    s.port = smtp.port();
    s.caFile = smtp.caFile();
    s.connectTimeout = 5s;
    s.timeout = 10s;
    return s;
}

// The sender is a parameter so that a test can pass an empty one; the sales address is the same
// for every mailer made here.
Mailer mailerFor(SmtpSettings s, std::string sender = "website@velkaro.test") {
    return Mailer(std::move(s), std::move(sender), "sales@velkaro.test", testTemplates());
}

TemplateData hello(std::string name = "Ann") { return TemplateData().set("Name", std::move(name)); }

// Stands in for the process environment. The returned function owns its copy of the map, so it may
// outlive the argument. A name that is not in the map gives an empty string, the same as one set
// to "", which is why the cases below can write "" for a missing variable.
std::function<std::string(const char*)> envOf(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) {
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
    };
}

// Runs newEmailDialer on one set of variables after another and compares the whole log, in order
// and letter for letter, so a reworded or additional log line fails here even when the resulting
// mailer is right.
TEST(EmailSettings, FromTheEnvironment) {
    const std::map<std::string, std::string> full = {
        {"BramlotSMTPHost", "smtp.example.com"}, {"BramlotSMTPPassword", "pw"},
        {"BramlotSMTPUsername", "user@example.com"}, {"BramlotSMTPPort", "587"}};
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool ok;
        std::vector<std::string> lines;  // log lines, in order
        std::string sender, sales;
        // Defaults to false so that rows can leave it out; just the row with port 465 expects TLS
        // from the first byte.
        bool implicitTLS = false;
    };
    // Copies the full set and overlays the changes, so a row names just what differs:
    // with({{"BramlotSMTPPort", "465"}}) keeps host, password and user name.
    auto with = [&](std::map<std::string, std::string> changes) {
        auto env = full;
        for (auto& [k, v] : changes) env[k] = v;
        return env;
    };
    const Case cases[] = {
        {"all set", full, true,
         {"Createing new email dialer!\n", "Sending emails with address user@example.com\n"},
         "user@example.com", "sales@velkaro.com"},
        {"own sender and sales address, TLS port",
         with({{"BramlotSMTPSenderAddress", "noreply@velkaro.com"}, {"SALES_ALERT_ADDRESS", " team@velkaro.com "},
               {"BramlotSMTPPort", "465"}}),
         true, {"Createing new email dialer!\n", "Sending emails with address noreply@velkaro.com\n"},
         "noreply@velkaro.com", "team@velkaro.com", true},
        {"host, password and user missing are only logged",
         with({{"BramlotSMTPHost", ""}, {"BramlotSMTPPassword", ""}, {"BramlotSMTPUsername", ""}}), true,
         {"Createing new email dialer!\n", "env variable BramlotSMTPHost is not set\n",
          "env variable BramlotSMTPPassword is not set\n", "env variable BramlotSMTPUsername is not set\n",
          "Sending emails with address \n"},
         "", "sales@velkaro.com"},
        {"port missing", with({{"BramlotSMTPPort", ""}}), false,
         {"Createing new email dialer!\n", "env variable BramlotSMTPPort is not set\n",
          "smtp port  is not a valid number\n"}},
        {"port not a number", with({{"BramlotSMTPPort", "25x"}}), false,
         {"Createing new email dialer!\n", "smtp port 25x is not a valid number\n"}},
    };
    for (const auto& c : cases) {
        // Made anew for each case and before the call, so that lines() holds this case's output
        // and nothing from the one before.
        testsupport::LogCapture log;
        auto m = newEmailDialer(envOf(c.env), Templates::builtIn());
        EXPECT_EQ(m.has_value(), c.ok) << c.name;
        EXPECT_EQ(log.lines(), c.lines) << c.name;
        // A refused configuration has no mailer to look at, so those rows leave sender and sales
        // empty.
        if (!m) continue;
        EXPECT_EQ(m->senderAddr(), c.sender) << c.name;
        EXPECT_EQ(m->salesAddr(), c.sales) << c.name;
        EXPECT_EQ(m->dialer().implicitTLS, c.implicitTLS) << c.name;
        // at() throws on a missing key; it finds one here because every row starts from the full
        // set, and a blanked password is still present as "".
        EXPECT_EQ(m->dialer().password, c.env.at("BramlotSMTPPassword")) << c.name;
    }
}

// The failed parse is handed over as a value, and newEmailDialer is what logs it and gives up. The
// four SMTP settings are filled in so that the template is the sole complaint.
TEST(EmailSettings, TemplatesThatDoNotParseAreFatal) {
    testsupport::LogCapture log;
    auto m = newEmailDialer(envOf({{"BramlotSMTPPort", "25"}, {"BramlotSMTPHost", "h"}, {"BramlotSMTPUsername", "u"},
                                   {"BramlotSMTPPassword", "p"}}),
                            Templates::parse({{"Broken.html", "{{#open}} never closed"}}));
    EXPECT_FALSE(m.has_value());
    // Has to be an ASSERT, since the next check reads index 2. The first two lines are the usual
    // ones about the dialer and the sender address; the third names the template that did not
    // parse.
    ASSERT_EQ(log.lines().size(), 3u) << log.all();
    EXPECT_TRUE(log.lines()[2].starts_with("Failed to load email tempaltes! Build is broken! Error template: Broken.html"))
        << log.all();
}

// The list is compared exactly and in alphabetical order, so adding, renaming or removing a
// built-in template means changing it here too.
TEST(EmailTemplates, TheBuiltInSetHoldsAllSix) {
    auto t = Templates::builtIn();
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_EQ((*t)->names(), (std::vector<std::string>{"EmailVerification.html", "FinancingReferral.html",
                                                       "ForgotUsername.html", "QuoteAlert.html",
                                                       "ReferralCreditAlert.html", "ResetPassword.html"}));
    // Rendering with no data has to succeed: a value that is not set leaves a gap instead of an
    // error. The styled fragment looked for is the same for all six, so it also shows that each
    // carries the common look.
    for (const auto& name : (*t)->names()) {
        auto html = (*t)->render(name, TemplateData());
        ASSERT_TRUE(html.has_value()) << name;
        EXPECT_NE(html->find("background-color: #3f51b5; color: #ffffff; text-align: center"), std::string::npos) << name;
    }
    auto missing = (*t)->render("Nope.html", TemplateData());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "template: no template \"Nope.html\" in the e-mail templates");
}

// Values appear in the output exactly as they were set: the "&" in the reset link stays "&", and
// "North &amp; South" does not become "&amp;amp;". Whoever fills the data therefore has to escape
// what needs escaping. The "$0.00" in the last row is not among the values passed in; the
// rendering supplies it.
TEST(EmailTemplates, TheUnsentTemplatesShowTheirData) {
    auto t = *Templates::builtIn();
    struct Case {
        const char* name;
        TemplateData data;
        std::vector<std::string> shown;
    };
    // The first two rows pass a single bare value instead of named ones, for templates that show
    // just one thing.
    const Case cases[] = {
        {"EmailVerification.html", TemplateData("481516"), {"<h2", "Verify Email", "<strong>481516</strong>"}},
        {"ResetPassword.html", TemplateData("https://velkaro.test/reset?t=1&u=2"),
         {"Reset Password", "<a href=\"https://velkaro.test/reset?t=1&u=2\">", "<br>https://velkaro.test/reset?t=1&u=2"}},
        {"ForgotUsername.html",
         TemplateData().set("FirstName", "Ann").set("LastName", "Lee").set("Username", "annlee"),
         {"Forgot Username", "Hello Ann Lee", "<h3>annlee</h3>"}},
        {"ReferralCreditAlert.html",
         TemplateData()
             .set("QuoteID", int64_t{42})
             .set("FoodBankName", "North &amp; South")
             .set("ReferrerCredit", "$50.00 CAD")
             .set("RefereeCredit", "$25.00 CAD")
             .set("Code", "FB-NORTH")
             .set("Email", "ann@example.com"),
         {"Referral Credits To Apply", "Quote #42 for <strong>North &amp; South</strong>",
          "Apply these credits in Invoice Ninja", "<strong>$50.00 CAD</strong>", "(North &amp; South): <strong>$25.00 CAD</strong>",
          "<strong>FB-NORTH</strong>", "$0.00", "ann@example.com"}},
    };
    for (const auto& c : cases) {
        auto html = t->render(c.name, c.data);
        ASSERT_TRUE(html.has_value()) << c.name;
        for (const auto& s : c.shown) EXPECT_NE(html->find(s), std::string::npos) << c.name << ": " << s << "\n" << *html;
    }
}

// The cases are ordered so that leftovers would show. The second has an empty list after a filled
// one, and the third sets no Name after "b", so anything kept from the rendering before would turn
// ":[z;]" into "b:[z;]".
TEST(EmailTemplates, EachRenderingShowsOnlyItsOwnDataAndItsOwnSet) {
    // No case sets hasItems; it follows from whether Items has elements. {"x", "y"} takes the
    // first section and gives "[x;y;]", while an empty list takes the inverted one and gives
    // "none".
    const std::string text = "{{Name}}:{{#hasItems}}[{{#Items}}{{.}};{{/Items}}]{{/hasItems}}{{^hasItems}}none{{/hasItems}}";
    auto first = Templates::parse({{"List.html", text}});
    ASSERT_TRUE(first.has_value());
    using List = TemplateData::List;
    struct Case {
        TemplateData data;
        std::string want;
    };
    const Case cases[] = {
        {TemplateData().set("Name", "a").set("Items", List{"x", "y"}), "a:[x;y;]"},
        {TemplateData().set("Name", "b").set("Items", List{}), "b:none"},
        {TemplateData().set("Items", List{"z"}), ":[z;]"},
        {TemplateData().set("Name", "d").set("Items", List{"x", "y"}), "d:[x;y;]"},
    };
    // Again and again on one thread, and on threads side by side.
    for (const auto& c : cases) EXPECT_EQ((*first)->render("List.html", c.data).value_or("failed"), c.want);
    // Four threads render from the one shared set, 50 rounds of four cases each, 800 renderings in
    // total. Neighbouring cases differ in their data, so a mix-up between threads changes the
    // text.
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                for (const auto& c : cases) {
                    if ((*first)->render("List.html", c.data).value_or("failed") != c.want) ++wrong;
                }
            }
        });
    }
    // The counter is read after every thread has been joined, so no late mismatch can be missed.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);

    // A later set with a template of the same name renders its own text,
    // also where it takes the place of a set that is gone.
    first->reset();
    // Each pass drops its set before the next one is parsed, so a new set may well land at the
    // address of the old. The number in the text tells them apart: "other 1 e" must not come out
    // as "other 0 e".
    for (int i = 0; i < 3; ++i) {
        auto other = Templates::parse({{"List.html", "other " + std::to_string(i) + " {{Name}}"}});
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ((*other)->render("List.html", TemplateData().set("Name", "e")).value_or("failed"),
                  "other " + std::to_string(i) + " e");
    }
}

TEST(EmailSend, MessageHeadersAndEnvelope) {
    FakeSmtp smtp;
    auto mailer = mailerFor(settingsFor(smtp));
    ASSERT_TRUE(mailer.sendEmailWithCC("partner@fund.test", "ann@example.com", "Hello there", "Hello.html", hello()));
    ASSERT_TRUE(mailer.sendEmail("bob@example.com", "Just you", "Hello.html", hello("Bob")));
    // Waits until the server has recorded both messages before copying them, because the checks
    // below index into the copy.
    ASSERT_TRUE(smtp.waitForMessages(2, 5s));
    auto msgs = smtp.messages();

    EXPECT_EQ(msgs[0].mailFrom, "website@velkaro.test");
    // The envelope decides who gets the mail, the To and Cc headers are just what the reader sees.
    // The copy therefore has to appear in both, after the main recipient.
    EXPECT_EQ(msgs[0].rcptTo, (std::vector<std::string>{"partner@fund.test", "ann@example.com"}));
    EXPECT_EQ(msgs[0].header("From"), "\"Pantrovia No-Reply\" <website@velkaro.test>");
    EXPECT_EQ(msgs[0].header("To"), "partner@fund.test");
    EXPECT_EQ(msgs[0].header("Cc"), "ann@example.com");
    EXPECT_EQ(msgs[0].header("Subject"), "Hello there");
    EXPECT_EQ(msgs[0].header("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_EQ(msgs[0].body(), "<p>Hello Ann</p>\n");
    EXPECT_FALSE(msgs[0].tls);
    // An empty mechanism means that no login took place, as expected with no user name in the
    // settings.
    EXPECT_EQ(msgs[0].authMechanism, "");

    EXPECT_EQ(msgs[1].rcptTo, (std::vector<std::string>{"bob@example.com"}));
    // nullopt tells a header that is absent from one that is there but empty.
    EXPECT_EQ(msgs[1].header("Cc"), std::nullopt);
    EXPECT_EQ(msgs[1].body(), "<p>Hello Bob</p>\n");
}

TEST(EmailSend, MessagesInARowShareOneConnectionPerServer) {
    using Tls = FakeSmtpOptions::Tls;
    // In the clear, and with STARTTLS and a login: the later messages skip
    // the greeting, the handshake and the login, and arrive the same.
    for (auto options : {FakeSmtpOptions{}, FakeSmtpOptions{.tls = Tls::StartTls, .auth = {"PLAIN"}}}) {
        // A new server for each setup, so its connection count starts from zero. A non-empty auth
        // list marks the setup with STARTTLS and a login, and the expectations below use it as
        // that flag.
        FakeSmtp smtp(options);
        auto s = settingsFor(smtp);
        if (!options.auth.empty()) {
            s.username = "mailer";
            s.password = "mail-secret";
        }
        auto mailer = mailerFor(s);
        for (std::string name : {"Ann", "Bob", "Cy"}) {
            ASSERT_TRUE(mailer.sendEmail(name + "@example.com", "Hi " + name, "Hello.html", hello(name)));
        }
        ASSERT_TRUE(smtp.waitForMessages(3, 5s));
        // Three messages over one connection is the proof of reuse; reconnecting for each would
        // still deliver them but count 3.
        EXPECT_EQ(smtp.connections(), 1u);
        auto msgs = smtp.messages();
        for (size_t i = 0; i < 3; ++i) {
            std::string name = std::vector<std::string>{"Ann", "Bob", "Cy"}[i];
            EXPECT_EQ(msgs[i].rcptTo, std::vector<std::string>{name + "@example.com"});
            EXPECT_EQ(msgs[i].header("Subject"), "Hi " + name);
            EXPECT_EQ(msgs[i].body(), "<p>Hello " + name + "</p>\n");
            // Checked for every message, as the second and third must still count as encrypted and
            // logged in although handshake and login happened once, before the first.
            EXPECT_EQ(msgs[i].tls, !options.auth.empty());
            EXPECT_EQ(msgs[i].authMechanism, options.auth.empty() ? "" : "PLAIN");
        }
    }
    // A kept connection to a server that has gone away costs the next
    // message, to another server, nothing.
    std::optional<FakeSmtp> first(std::in_place);
    auto firstMailer = mailerFor(settingsFor(*first));
    ASSERT_TRUE(firstMailer.sendEmail("bob@example.com", "Hi", "Hello.html", hello()));
    first.reset();
    FakeSmtp second;
    ASSERT_TRUE(mailerFor(settingsFor(second)).sendEmail("bob@example.com", "Hi", "Hello.html", hello()));
    EXPECT_TRUE(second.waitForMessages(1, 5s));
}

TEST(EmailSend, TheThreeMessagesGoToTheirRecipients) {
    FakeSmtp smtp;
    // Needs the built-in set instead of testTemplates(), because these three methods choose their
    // templates themselves. Empty data is enough, since unset values do not fail a rendering.
    auto mailer = Mailer(settingsFor(smtp), "website@velkaro.test", "sales@velkaro.test", *Templates::builtIn());
    ASSERT_TRUE(mailer.SendQuoteAlertEmail(TemplateData()));
    ASSERT_TRUE(mailer.SendFinancingReferralEmail("loans@fund.test", "ann@example.com", TemplateData()));
    ASSERT_TRUE(mailer.SendReferralCreditAlertEmail(TemplateData()));
    ASSERT_TRUE(smtp.waitForMessages(3, 5s));
    auto msgs = smtp.messages();
    struct Want {
        std::vector<std::string> rcpt;
        std::string subject, heading;
    };
    const Want want[] = {
        {{"sales@velkaro.test"}, "New quote request", "Quote Request Received"},
        {{"loans@fund.test", "ann@example.com"}, "Pantrovia quote - financing assistance requested",
         "Financing Assistance Requested"},
        {{"sales@velkaro.test"}, "Referral credits to apply", "Referral Credits To Apply"},
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(msgs[i].rcptTo, want[i].rcpt) << i;
        EXPECT_EQ(msgs[i].header("Subject"), want[i].subject) << i;
        // The heading comes from the template, so this ties each subject to the right body; a
        // swapped template would pass the two checks above.
        EXPECT_NE(msgs[i].body().find(want[i].heading), std::string::npos) << i;
    }
}

TEST(EmailSend, LongLinesAndNonAsciiSurviveTheTransferEncoding) {
    FakeSmtp smtp;
    auto mailer = mailerFor(settingsFor(smtp));
    // Picks what an encoding can damage: a non-ASCII letter, a run far longer than one encoded
    // line, and "=", the escape character of quoted-printable.
    std::string name = "Zoë " + std::string(300, 'x') + " = .end";
    ASSERT_TRUE(mailer.sendEmail("bob@example.com", "Hi", "Hello.html", hello(name)));
    ASSERT_TRUE(smtp.waitForMessages(1, 5s));
    auto m = smtp.messages()[0];
    EXPECT_EQ(m.body(), "<p>Hello " + name + "</p>\n");
    // Looks at the message as it travelled, where body() above gave the decoded text. MIME allows
    // encoded lines of at most 76 characters without the line end: a line starting at 100 with its
    // CRLF at 176 just passes, and the next one starts at 178.
    size_t start = 0;
    while (start < m.data.size()) {
        size_t end = m.data.find("\r\n", start);
        EXPECT_LE(end - start, 76u);
        start = end + 2;
    }
}

// The choice of login does not depend on the order in which the server lists its mechanisms:
// CRAM-MD5 goes before PLAIN, and PLAIN before LOGIN, even where the list begins with LOGIN.
TEST(EmailSend, TlsAndAuthentication) {
    using Tls = FakeSmtpOptions::Tls;
    struct Case {
        const char* name;
        FakeSmtpOptions options;
        bool implicitTLS;
        std::string user;
        // Where this is false, the tls and mechanism of the row are not compared.
        bool sent;
        bool tls;
        std::string mechanism;
    };
    const Case cases[] = {
        {"STARTTLS when offered", {.tls = Tls::StartTls}, false, "", true, true, ""},
        {"TLS from the first byte", {.tls = Tls::Implicit}, true, "", true, true, ""},
        {"PLAIN after STARTTLS", {.tls = Tls::StartTls, .auth = {"LOGIN", "PLAIN"}}, false, "mailer", true, true, "PLAIN"},
        {"LOGIN when PLAIN is not offered", {.tls = Tls::StartTls, .auth = {"LOGIN"}}, false, "mailer", true, true, "LOGIN"},
        {"CRAM-MD5 first", {.tls = Tls::Implicit, .auth = {"PLAIN", "LOGIN", "CRAM-MD5"}}, true, "mailer", true, true,
         "CRAM-MD5"},
        {"a password may travel in the clear to this machine", {.auth = {"PLAIN"}}, false, "mailer", true, false, "PLAIN"},
        {"no user name, no authentication", {.tls = Tls::StartTls, .auth = {"PLAIN"}}, false, "", false, true, ""},
        {"wrong password", {.tls = Tls::StartTls, .auth = {"PLAIN"}, .password = "other"}, false, "mailer", false, true, ""},
    };
    for (const auto& c : cases) {
        FakeSmtp smtp(c.options);
        auto s = settingsFor(smtp);
        s.implicitTLS = c.implicitTLS;
        s.username = c.user;
        // Set in every case, also without a user name: it is the user name that turns the login
        // on, so a password alone must not lead to one.
        s.password = "mail-secret";
        auto st = mailerFor(s).sendEmail("bob@example.com", "Hi", "Hello.html", hello());
        EXPECT_EQ(st.has_value(), c.sent) << c.name << ": " << (st ? "" : st.error().message);
        if (!c.sent) continue;
        ASSERT_TRUE(smtp.waitForMessages(1, 5s)) << c.name;
        EXPECT_EQ(smtp.messages()[0].tls, c.tls) << c.name;
        EXPECT_EQ(smtp.messages()[0].authMechanism, c.mechanism) << c.name;
    }
}

TEST(EmailSend, NoPasswordInTheClearToAnotherHost) {
    // 127.0.0.2 is this machine too, but the sender cannot know that from the
    // name: without TLS it must not authenticate.
    FakeSmtp smtp({.auth = {"PLAIN", "LOGIN"}, .address = "127.0.0.2"});
    auto s = settingsFor(smtp, "127.0.0.2");
    s.username = "mailer";
    s.password = "mail-secret";
    auto st = mailerFor(s).sendEmail("bob@example.com", "Hi", "Hello.html", hello());
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message.find("STARTTLS"), std::string::npos) << st.error().message;
    // A failed send is not proof enough, as an attempted login would already have put the password
    // on the wire. So the commands the server received are searched for AUTH.
    for (const auto& cmd : smtp.commands()) EXPECT_FALSE(cmd.starts_with("AUTH")) << cmd;
    EXPECT_TRUE(smtp.messages().empty());
}

TEST(EmailSend, TheServerCertificateIsVerified) {
    using Tls = FakeSmtpOptions::Tls;
    for (Tls tls : {Tls::StartTls, Tls::Implicit}) {
        FakeSmtp smtp({.tls = tls});
        auto s = settingsFor(smtp);
        // The client has to start the way the server does, or the send would fail for that reason
        // and not because of the certificate.
        s.implicitTLS = tls == Tls::Implicit;
        s.caFile.clear();  // the system's roots do not know the throwaway certificate
        // TlsAndAuthentication sends successfully in both modes with the fake's CA file, so the
        // cleared file is what makes the difference here.
        EXPECT_FALSE(mailerFor(s).sendEmail("bob@example.com", "Hi", "Hello.html", hello()).has_value());
        EXPECT_TRUE(smtp.messages().empty());
    }
}

TEST(EmailSend, FailuresSendNothing) {
    FakeSmtp smtp;
    auto mailer = mailerFor(settingsFor(smtp));
    struct Case {
        const char* name;
        std::string to, cc, templateName;
        std::string error;  // beginning of the error text
    };
    // A line break in an address would start a new header line, here a Bcc, and ">,<" would close
    // one address and open another. Both have to be refused, not cleaned up and sent.
    const Case cases[] = {
        {"unknown template", "bob@example.com", "", "Missing.html", "template: no template \"Missing.html\""},
        {"line break in an address", "bob@example.com\r\nBcc: eve@example.com", "", "Hello.html", "mail: invalid address"},
        {"angle bracket in the copy", "bob@example.com", "ann@example.com>,<eve@example.com", "Hello.html",
         "mail: invalid address"},
        {"no recipient", "", "", "Hello.html", "mail: invalid address \"\""},
    };
    for (const auto& c : cases) {
        auto st = mailer.sendEmailWithCC(c.to, c.cc, "Hi", c.templateName, hello());
        ASSERT_FALSE(st.has_value()) << c.name;
        EXPECT_TRUE(st.error().message.starts_with(c.error)) << c.name << ": " << st.error().message;
    }
    // Not a single command, not even a greeting: these errors are found before the conversation
    // with the server begins.
    EXPECT_TRUE(smtp.commands().empty());

    // An empty sender (no sender address, no user name) fails every send.
    EXPECT_FALSE(mailerFor(settingsFor(smtp), "").sendEmail("bob@example.com", "Hi", "Hello.html", hello()).has_value());
    // A rejected recipient fails the send.
    FakeSmtp rejecting({.replies = {{"RCPT", "550 5.1.1 No such user"}}});
    // 550 is a permanent refusal in SMTP. The error has to reach the caller, and no message may be
    // recorded.
    auto st = mailerFor(settingsFor(rejecting)).sendEmail("bob@example.com", "Hi", "Hello.html", hello());
    EXPECT_FALSE(st.has_value());
    EXPECT_TRUE(rejecting.messages().empty());
}

// The same two bad ports as in FromTheEnvironment, this time through the real program: there the
// call returns no mailer, here the process must exit with status 1 and print the reason. For the
// empty port the expected text again has two spaces after "port".
TEST(EmailProcess, ABadPortEndsTheProcess) {
    if (testsupport::serviceBinary().empty()) GTEST_SKIP() << "VELKARO_TEST_BINARY not set";
    for (const char* port : {"", "25x"}) {
        testsupport::ServiceProcess p(testsupport::serviceBinary(),
                                      {{"logToConsoleOnly", "true"}, {"port", "127.0.0.1:0"}, {"BramlotSMTPPort", port}});
        EXPECT_EQ(p.wait(20s), 1) << port;
        EXPECT_NE(p.output().find(std::string("smtp port ") + port + " is not a valid number\n"), std::string::npos)
            << p.output();
    }
}

}  // namespace
}  // namespace email
