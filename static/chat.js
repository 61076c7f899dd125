// The chat page: talks to POST /v1/chat/completions as an OpenAI-style
// client does, sending the whole conversation each time, and shows the
// answer as it streams in. Everything the server sends is shown as text,
// never parsed as HTML.
"use strict";

(() => {
  const MIN_AGENT = 1;
  const MAX_AGENT = 4095;
  const AGENT_KEY = "larkspire.agent";
  const STREAM_KEY = "larkspire.stream";
  const conversationKey = (agent) => `larkspire.conversation.${agent}`;

  const byId = (id) => document.getElementById(id);
  const scroller = byId("scroller");
  const intro = byId("intro");
  const log = byId("log");
  const composer = byId("composer");
  const input = byId("input");
  const agentField = byId("agent");
  const streamBox = byId("stream");
  const newButton = byId("new");
  const sendButton = byId("send");
  const stopButton = byId("stop");

  // A failure with a message for the reader of the page.
  class Failure extends Error {}

  // Storage may be unavailable (privacy settings) or full; the page then
  // simply forgets on reload.
  function stored(storage, key) {
    try {
      return storage.getItem(key);
    } catch {
      return null;
    }
  }
  function store(storage, key, value) {
    try {
      if (value === null) storage.removeItem(key);
      else storage.setItem(key, value);
    } catch {
      // Nothing to do: the conversation stays in the page.
    }
  }

  function parseAgent(text) {
    if (!/^\s*\d{1,4}\s*$/.test(text)) return null;
    const agent = Number(text);
    return agent >= MIN_AGENT && agent <= MAX_AGENT ? agent : null;
  }

  // The conversation of one agent: [{role, content, note?}], oldest first.
  function loadConversation(agent) {
    try {
      const list = JSON.parse(stored(sessionStorage, conversationKey(agent)) || "[]");
      return Array.isArray(list)
        ? list.filter((m) => m && typeof m.content === "string" && /^(user|assistant)$/.test(m.role))
        : [];
    } catch {
      return [];
    }
  }

  let agent = parseAgent(stored(localStorage, AGENT_KEY) || "") || MIN_AGENT;
  let conversation = loadConversation(agent);
  let controller = null; // the request in flight, if any

  function saveConversation() {
    store(
      sessionStorage,
      conversationKey(agent),
      conversation.length ? JSON.stringify(conversation) : null,
    );
  }

  // Text with ``` fences becomes plain text runs and monospace blocks; the
  // first line of a fence (its language) is dropped.
  function fillBody(body, text) {
    const parts = text.split("```");
    const nodes = [];
    parts.forEach((part, i) => {
      if (i % 2 === 1) {
        const newline = part.indexOf("\n");
        const pre = document.createElement("pre");
        const code = document.createElement("code");
        code.textContent = newline >= 0 ? part.slice(newline + 1).replace(/\n$/, "") : part;
        pre.append(code);
        nodes.push(pre);
        return;
      }
      if (i > 0) part = part.replace(/^\n/, "");
      if (i < parts.length - 1) part = part.replace(/\n$/, "");
      if (part === "") return;
      const run = document.createElement("div");
      run.className = "text";
      run.textContent = part;
      nodes.push(run);
    });
    body.replaceChildren(...nodes);
  }

  function setNote(item, note) {
    let element = item.querySelector(".note");
    if (!note) {
      element?.remove();
      return;
    }
    if (!element) {
      element = document.createElement("span");
      element.className = "note";
      item.append(element);
    }
    element.textContent = note;
  }

  function nearBottom() {
    return scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 80;
  }
  function keepInView(follow) {
    if (follow) scroller.scrollTop = scroller.scrollHeight;
  }

  function addMessage(message) {
    const follow = nearBottom();
    const item = document.createElement("li");
    item.className = `message ${message.role}`;
    const who = document.createElement("span");
    who.className = message.role === "user" ? "who sr-only" : "who";
    who.textContent = message.role === "user" ? "You" : `Agent ${agent}`;
    const body = document.createElement("div");
    body.className = "body";
    fillBody(body, message.content);
    item.append(who, body);
    setNote(item, message.note);
    log.append(item);
    intro.hidden = true;
    keepInView(follow);
    return item;
  }

  function showNotice(text) {
    const follow = nearBottom();
    const item = document.createElement("li");
    item.className = "notice error";
    item.setAttribute("role", "alert");
    item.textContent = text;
    log.append(item);
    intro.hidden = true;
    keepInView(follow);
  }

  function clearNotices() {
    for (const notice of log.querySelectorAll(".notice")) notice.remove();
  }

  function renderConversation() {
    log.replaceChildren();
    for (const message of conversation) addMessage(message);
    intro.hidden = conversation.length > 0;
    scroller.scrollTop = scroller.scrollHeight;
  }

  function setBusy(busy) {
    sendButton.hidden = busy;
    stopButton.hidden = !busy;
    agentField.disabled = busy;
    newButton.disabled = busy;
    composer.setAttribute("aria-busy", String(busy));
  }

  function fitInput() {
    input.style.height = "auto";
    input.style.height = `${input.scrollHeight}px`;
  }

  // The message of a refusal: the JSON error's message, or the heading of
  // the server's HTML error page (read as text, never rendered).
  async function refusalMessage(response) {
    let text = "";
    try {
      text = await response.text();
    } catch {
      // The body is lost; the status still says enough.
    }
    let detail = "";
    if ((response.headers.get("content-type") || "").includes("json")) {
      try {
        const message = JSON.parse(text)?.error?.message;
        if (typeof message === "string") detail = message;
      } catch {
        // Not JSON after all: fall through to the status.
      }
    } else {
      const heading = /<h1>([\s\S]*?)<\/h1>/i.exec(text);
      if (heading) {
        detail = heading[1]
          .replace(/<[^>]*>/g, "")
          .replace(new RegExp(`^\\s*${response.status}\\s*`), "")
          .trim();
      }
    }
    detail = detail || response.statusText || "no reason given";
    if (response.status === 429) {
      return `Too many requests: ${detail}. Wait a moment, then send again.`;
    }
    return `The server refused the message (${response.status}): ${detail}`;
  }

  // What follows the end event is only the close of the stream; reading it
  // to the end (instead of cancelling) lets the request finish normally.
  async function drain(reader) {
    try {
      while (!(await reader.read()).done);
    } catch {
      // The answer is complete; a broken close changes nothing.
    }
  }

  // Reads the server-sent events of a streamed answer, handing each piece
  // of text to `onPiece`. True when the stream ended with [DONE], false
  // when it ended without it.
  async function readEvents(response, onPiece) {
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    let pending = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return false;
      pending += value;
      let end;
      while ((end = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, end).replace(/\r$/, "");
        pending = pending.slice(end + 1);
        if (!line.startsWith("data:")) continue;
        const data = line.slice(5).trim();
        if (data === "[DONE]") {
          drain(reader);
          return true;
        }
        let event;
        try {
          event = JSON.parse(data);
        } catch {
          continue;
        }
        if (typeof event?.error?.message === "string") throw new Failure(event.error.message);
        const piece = event?.choices?.[0]?.delta?.content;
        if (typeof piece === "string" && piece !== "") onPiece(piece);
      }
    }
  }

  const NO_MODEL = "No answer: the server could not reach the language model. Try again later.";

  async function send(text) {
    clearNotices();
    const chosen = parseAgent(agentField.value);
    if (chosen === null) {
      showNotice(`Choose an agent number from ${MIN_AGENT} to ${MAX_AGENT}.`);
      agentField.focus();
      return;
    }
    if (chosen !== agent) switchAgent(chosen);

    const question = { role: "user", content: text };
    conversation.push(question);
    saveConversation();
    const questionItem = addMessage(question);
    const answer = { role: "assistant", content: "" };
    const answerItem = addMessage(answer);
    const body = answerItem.querySelector(".body");
    answerItem.classList.add("pending");
    answerItem.setAttribute("aria-busy", "true");
    input.value = "";
    fitInput();
    setBusy(true);
    controller = new AbortController();

    const show = (piece) => {
      const follow = nearBottom();
      answer.content += piece;
      answerItem.classList.replace("pending", "streaming");
      fillBody(body, answer.content);
      keepInView(follow);
    };
    let failure = null;
    try {
      let response;
      try {
        response = await fetch("/v1/chat/completions", {
          method: "POST",
          headers: { "Content-Type": "application/json", "x-agent-id": String(agent) },
          body: JSON.stringify({
            stream: streamBox.checked,
            messages: conversation.map(({ role, content }) => ({ role, content })),
          }),
          cache: "no-store",
          signal: controller.signal,
        });
      } catch (error) {
        if (error.name === "AbortError") throw error;
        throw new Failure(
          "Cannot connect to the larkspire server. Check that it is running, then send again.",
        );
      }
      if (!response.ok) throw new Failure(await refusalMessage(response));
      if ((response.headers.get("content-type") || "").includes("text/event-stream")) {
        let complete;
        try {
          complete = await readEvents(response, show);
        } catch (error) {
          if (error.name === "AbortError" || error instanceof Failure) throw error;
          complete = false; // the connection broke off
        }
        if (!answer.content.trim()) throw new Failure(complete ? "The model gave an empty answer." : NO_MODEL);
        if (!complete) answer.note = "The answer was cut off: the connection ended early.";
      } else {
        let content = "";
        try {
          content = (await response.json())?.choices?.[0]?.message?.content;
        } catch {
          throw new Failure("The server sent an answer this page cannot read.");
        }
        if (typeof content !== "string" || !content.trim()) throw new Failure(NO_MODEL);
        show(content);
      }
    } catch (error) {
      if (error.name === "AbortError") {
        if (answer.content) answer.note = "Stopped.";
        else failure = "Stopped before the answer began.";
      } else {
        failure = error instanceof Failure ? error.message : `Something went wrong: ${error}`;
      }
    } finally {
      controller = null;
      answerItem.classList.remove("pending", "streaming");
      answerItem.removeAttribute("aria-busy");
      setBusy(false);
    }

    if (failure === null) {
      setNote(answerItem, answer.note);
      conversation.push(answer);
    } else {
      // Nothing was answered: take the question back so it can be sent again.
      conversation.pop();
      questionItem.remove();
      answerItem.remove();
      if (!input.value.trim()) {
        input.value = text;
        fitInput();
      }
      showNotice(failure);
      if (!conversation.length && !log.children.length) intro.hidden = false;
    }
    saveConversation();
    input.focus();
  }

  function switchAgent(chosen) {
    agent = chosen;
    store(localStorage, AGENT_KEY, String(agent));
    conversation = loadConversation(agent);
    renderConversation();
  }

  composer.addEventListener("submit", (event) => {
    event.preventDefault();
    const text = input.value;
    if (controller || !text.trim()) return;
    send(text);
  });

  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      if (composer.requestSubmit) composer.requestSubmit();
      else sendButton.click();
    } else if (event.key === "Escape" && controller) {
      controller.abort();
    }
  });
  input.addEventListener("input", fitInput);

  stopButton.addEventListener("click", () => controller?.abort());

  newButton.addEventListener("click", () => {
    conversation = [];
    saveConversation();
    renderConversation();
    input.focus();
  });

  agentField.addEventListener("change", () => {
    const chosen = parseAgent(agentField.value);
    if (chosen !== null && chosen !== agent) switchAgent(chosen);
  });

  streamBox.addEventListener("change", () => {
    store(localStorage, STREAM_KEY, streamBox.checked ? "on" : "off");
  });

  agentField.value = String(agent);
  streamBox.checked = stored(localStorage, STREAM_KEY) !== "off";
  renderConversation();
  input.focus();
})();
