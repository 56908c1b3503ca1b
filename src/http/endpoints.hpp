#pragma once
// The endpoint handlers, one file each under src/http/endpoints/.
#include "http/types.hpp"

namespace http::endpoints {

void areyoubusy(const Request& req, Response& res);
void training(const Request& req, Response& res);
void hyperpredict(const Request& req, Response& res);
void algoinfo(const Request& req, Response& res);
void movetodeploy(const Request& req, Response& res);
void getalgokeys(const Request& req, Response& res);
void torvatraining(const Request& req, Response& res);
void avlooptimizer(const Request& req, Response& res);
void torvaanomalytrainavlo(const Request& req, Response& res);
void torvaanomalypredictavlo(const Request& req, Response& res);
// Our own: a training's leaderboard and progress, the process's metrics.
void leaderboard(const Request& req, Response& res);
void trainingstatus(const Request& req, Response& res);
void metrics(const Request& req, Response& res);

// Our own, for the web page: the models of the models folder with their record's
// essentials and R², and one model's predictions file as points. Neither sets BUSY.
void models(const Request& req, Response& res);
void predictions(const Request& req, Response& res);
// The page ("/ui") and its files, and "/" sending the browser to the page.
void ui(const Request& req, Response& res);
void home(const Request& req, Response& res);

// Reply of endpoints whose subsystem is not built yet.
void NotAvailable(const Request& req, Response& res);

}  // namespace http::endpoints
