// Sign-in form of the login page until the web client replaces it: posts "__username__" and
// "__password__" to /login.html and shows the failure the server marks in data-status.
(function () {
  'use strict';
  var failed = document.documentElement.getAttribute('data-status') === 'failed';
  function el(tag, attrs, text) {
    var e = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    if (text) e.textContent = text;
    return e;
  }
  var form = el('form', { method: 'post', action: '/login.html', 'class': 'login' });
  form.appendChild(el('h1', {}, 'Velmo'));
  if (failed) form.appendChild(el('p', { 'class': 'failed', role: 'alert' }, 'Wrong user name or password.'));
  var user = el('input', { name: '__username__', autocomplete: 'username', required: '', autofocus: '' });
  var pass = el('input', { name: '__password__', type: 'password', autocomplete: 'current-password', required: '' });
  var l1 = el('label', {}, 'User name '); l1.appendChild(user);
  var l2 = el('label', {}, 'Password '); l2.appendChild(pass);
  form.appendChild(l1);
  form.appendChild(l2);
  form.appendChild(el('button', { type: 'submit' }, 'Sign in'));
  document.body.appendChild(form);
})();
