// The page API: the one global object through which a page calls native
// commands and listens to native events.
//
//   const result = await window.__TOVEK_IPC__.invoke('name', {arg: 1});
//   const unlisten = window.__TOVEK_IPC__.listen('event', (e) => use(e.payload));
//
// invoke() answers a Promise that resolves with the command's JSON result or
// rejects with a string. listen() answers a function that stops listening; its
// `registered` property is a Promise that settles once the native side has
// accepted (or refused) the listener. Handlers receive {event, payload}.
//
// The native side runs this function expression once per document, in the
// top frame, before any other script, passing the web view's secret key and
// the name of its message channel. The key stays in this closure: calls that
// do not carry it are refused, so frames and scripts that cannot reach this
// object cannot reach a command either.
(function tovekPageApi(key, channel) {
  'use strict';

  if (Object.prototype.hasOwnProperty.call(window, '__TOVEK_IPC__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[channel];
  if (!handler) return;

  // Captured now, before any page script can replace them.
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const PromiseCtor = Promise;
  const isView = ArrayBuffer.isView;
  const ArrayBufferCtor = ArrayBuffer;
  const Uint8ArrayCtor = Uint8Array;
  const toBase64 = btoa;
  const fromCharCode = String.fromCharCode;
  const MapCtor = Map;
  const StringCtor = String;
  const from = Array.from;
  const isArray = Array.isArray;
  const ObjectCreate = Object.create;
  const reportError = (error) => setTimeout(() => { throw error; }, 0);

  function messageText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return StringCtor(error);
  }

  // Bytes travel as base64 text: typed arrays would reach the native side
  // as plain objects.
  function base64(bytes) {
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return toBase64(binary);
  }

  // Flat records whose texts make up this many characters travel as a value:
  // from about this size on, the native side copies the texts out of a
  // value faster than it reads JSON text (measured with tools/bench).
  const kLargeText = 1024;
  const ObjectProto = Object.prototype;
  const getPrototypeOf = Object.getPrototypeOf;
  const keysOf = Object.keys;
  const isFiniteNumber = Number.isFinite;
  const replaceText = Function.prototype.call.bind(String.prototype.replace);
  // A lone surrogate in JSON.stringify's text: an escape "\udXXX" of the
  // surrogate range after an even run of backslashes.
  const kLoneSurrogate = /(\\+)u(d[89a-f][0-9a-f]{2})/g;
  const indexOfText = Function.prototype.call.bind(String.prototype.indexOf);

  // The members of a plain object of JSON primitives with long texts (the
  // shape of a call carrying data) as a fresh array: a place for the header,
  // then each name and its value in turn; null for any other arguments. Each
  // member is read once, here: the engine then copies this array, so what it
  // carries is what was checked, and the native side reads it as exactly
  // what the JSON text would give. One flat array costs the engine far less
  // to carry than an array holding an object.
  function largeFlatMembers(args) {
    if (args === null || typeof args !== 'object' || getPrototypeOf(args) !== ObjectProto) {
      return null;
    }
    const members = [null];
    let size = 0;
    for (const name of keysOf(args)) {
      const value = args[name];
      if (typeof value === 'string') {
        size += value.length;
      } else if (!(value === null || typeof value === 'boolean' ||
                   (typeof value === 'number' && isFiniteNumber(value)))) {
        return null;
      }
      // Assigned, not pushed: a page script may have replaced push.
      members[members.length] = name;
      members[members.length] = value;
    }
    return size >= kLargeText ? members : null;
  }

  // JSON text of the arguments, where a lone surrogate reads as U+FFFD, as
  // it does in a value (the native side's JSON reader refuses the escape).
  function jsonText(name, args) {
    let text;
    try {
      text = stringify(args);
    } catch (error) {
      throw 'command ' + name + ': the arguments cannot be sent: ' + messageText(error);
    }
    if (text === undefined) return 'null';
    if (indexOfText(text, '\\ud') === -1) return text;
    return replaceText(text, kLoneSurrogate,
                       (all, slashes) => slashes.length % 2 ? slashes + 'ufffd' : all);
  }

  // The texts of a call that depend on its name alone: the whole message of
  // a call without arguments, and the header of one whose arguments go as a
  // value. The engine posts a text it has posted before measurably faster
  // than one made afresh, so these are kept, for a bounded number of names
  // (in objects without a prototype: nothing a page script changes reaches
  // them).
  const kKeptNames = 256;
  function keptTexts(make) {
    const kept = ObjectCreate(null);
    let count = 0;
    return (name) => {
      let text = kept[name];
      if (text === undefined) {
        text = make(name);
        if (count < kKeptNames) {
          kept[name] = text;
          ++count;
        }
      }
      return text;
    };
  }
  const textWithoutArguments = keptTexts((name) => key + 'j' + name + '\0{}');
  const valueHeader = keptTexts((name) => key + 'v' + name + '\0');

  // One string per call (see the native side's wire format): the key, the
  // payload's kind, the command name, a NUL, then the payload. Large flat
  // records go as [header, name, value, ...], far cheaper to take apart.
  function message(name, args) {
    if (args === undefined) return textWithoutArguments(name);
    if (args instanceof ArrayBufferCtor) return key + 'b' + name + '\0' + base64(new Uint8ArrayCtor(args));
    if (isView(args)) {
      return key + 'b' + name + '\0' +
          base64(new Uint8ArrayCtor(args.buffer, args.byteOffset, args.byteLength));
    }
    const members = largeFlatMembers(args);
    if (members !== null) {
      members[0] = valueHeader(name);
      return members;
    }
    return key + 'j' + name + '\0' + jsonText(name, args);
  }

  function decode(name, reply) {
    // Null, booleans and numbers come as themselves.
    if (reply === null || typeof reply === 'boolean' || typeof reply === 'number') return reply;
    if (isArray(reply) && reply.length === 1) return reply[0];
    if (typeof reply !== 'string' || reply.length === 0) throw 'command ' + name + ': no answer';
    if (reply[0] === 'r') return parse(reply.slice(1));
    throw reply.slice(1);
  }

  function invoke(name, args) {
    if (typeof name !== 'string' || name.indexOf('\0') !== -1) {
      return PromiseCtor.reject('the command name must be a string without NUL characters');
    }
    let sent;
    try {
      sent = post(message(name, args));
    } catch (error) {
      return PromiseCtor.reject(messageText(error));
    }
    return sent.then((reply) => decode(name, reply), (error) => {
      throw messageText(error);
    });
  }

  // event name -> Map(listener id -> handler)
  const listeners = new MapCtor();
  let nextId = 1;

  function listen(event, callback) {
    const id = nextId++;
    let active = true;
    let registered;
    if (typeof event !== 'string' || typeof callback !== 'function') {
      active = false;
      registered = PromiseCtor.reject('listen needs an event name and a function');
    } else {
      let forEvent = listeners.get(event);
      if (!forEvent) {
        forEvent = new MapCtor();
        listeners.set(event, forEvent);
      }
      forEvent.set(id, callback);
      registered = invoke('core_event_listen', {event, id}).then(() => undefined, (error) => {
        forget(event, id);
        active = false;
        throw error;
      });
    }
    const unlisten = function unlisten() {
      if (!active) return;
      active = false;
      forget(event, id);
      invoke('core_event_unlisten', {event, id}).catch(() => {});
    };
    unlisten.registered = registered;
    // Let a listener that is never awaited fail quietly.
    registered.catch(() => {});
    return Object.freeze(unlisten);
  }

  function forget(event, id) {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    forEvent.delete(id);
    if (forEvent.size === 0) listeners.delete(event);
  }

  // Called by the native side with the key; anything else is ignored.
  function emit(sentKey, event, payload) {
    if (sentKey !== key) return;
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    for (const callback of from(forEvent.values())) {
      try {
        callback({event, payload});
      } catch (error) {
        reportError(error);
      }
    }
  }

  const api = Object.create(null, {
    invoke: {value: Object.freeze(invoke), enumerable: true},
    listen: {value: Object.freeze(listen), enumerable: true},
    __emit: {value: Object.freeze(emit)},
  });
  Object.defineProperty(window, '__TOVEK_IPC__', {
    value: Object.freeze(api),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})
